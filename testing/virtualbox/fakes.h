// In-process stand-ins for the objects the host hands to a builder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"
#include "vardex/core.h"

namespace virtualbox::testing {

using RecordingUi = vtest::RecordingUi;

// A cache over a directory: one file per key, locks recorded.
class DirCache : public vardex::Cache {
 public:
  DirCache() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer that the test
    // owns. The returned path is copied into dir_ before that buffer goes away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vbox-cache-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~DirCache() override { std::filesystem::remove_all(dir_); }
  // Takes no real lock and never waits; a test checks locking by comparing the order of Events().
  std::string Lock(const std::string& key) override {
    Record("Lock " + key);
    return PathOf(key);
  }
  std::pair<std::string, bool> RLock(const std::string& key) override {
    Record("RLock " + key);
    // The flag tells whether the key's file exists at this moment. The event is recorded on a miss
    // too.
    return {PathOf(key), std::filesystem::exists(PathOf(key))};
  }
  void RUnlock(const std::string& key) override { Record("RUnlock " + key); }
  void Unlock(const std::string& key) override {
    Record("Unlock " + key);
    // Runs after the event is recorded, so a callback that reads Events() already finds this
    // Unlock. An unset callback is skipped.
    if (OnUnlock) OnUnlock(key);
  }
  std::string PathOf(const std::string& key) const {
    // Hashing turns keys with slashes, such as URLs, into flat file names. The same key gives the
    // same path throughout one process, which is as long as the directory lives.
    return dir_ + "/" + std::to_string(std::hash<std::string>()(key)) + ".bin";
  }
  std::vector<std::string> Events() { return events_.Entries(); }
  std::function<void(const std::string&)> OnUnlock;

 private:
  void Record(const std::string& e) { events_.Add(e); }
  std::string dir_;
  vtest::Journal events_;
};

// Turns a callable into a hook, so a test can watch or fail a named hook with a lambda. The hook's
// data value is not passed on.
class FuncHook : public vardex::Hook {
 public:
  using Fn = std::function<vardex::Error(const std::string&, std::shared_ptr<vardex::Ui>,
                                         std::shared_ptr<vardex::Communicator>)>;
  explicit FuncHook(Fn fn) : fn_(std::move(fn)) {}
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm,
                    const vardex::Value&) override {
    return fn_(name, ui, comm);
  }

 private:
  Fn fn_;
};

using LogCapture = vtest::LogCapture;

using TempDir = vtest::TempDir;

}  // namespace virtualbox::testing
