// In-process fakes of the host's Environment and of builders, for the
// command tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "testing/util/recording_ui.h"
#include "vardex/core.h"

namespace cmdtest {

using RecordingUi = vtest::RecordingUi;

// Carries nothing but its text: Destroy always succeeds, and Files and Id are empty, so String is
// the one method whose result differs between two of these.
class TextArtifact : public vardex::Artifact {
 public:
  explicit TextArtifact(std::string text) : text_(std::move(text)) {}
  std::string BuilderId() override { return "fake"; }
  vardex::Error Destroy() override { return nullptr; }
  std::vector<std::string> Files() override { return {}; }
  std::string Id() override { return ""; }
  std::string String() override { return text_; }

 private:
  std::string text_;
};

// Builder types: "ok" returns an artifact "art of NAME"; "prepfail" fails
// Prepare; "runfail" fails Run; "block" runs until cancelled; "empty"
// returns no artifact and no error.
class FakeBuilder : public vardex::Builder {
 public:
  explicit FakeBuilder(std::string type) : type_(std::move(type)) {}
  void Cancel() override {
    // The flag stays set once raised, so a Cancel that comes before a "block" Run has started to
    // wait still ends that Run at once.
    base::MutexLock lock(mu_);
    cancelled_ = true;
    cv_.NotifyAll();
  }
  vardex::Error Prepare(const std::vector<vardex::Value>& raws) override {
    // The first raw value is taken as the builder's own configuration and the second, if there is
    // one, as the settings holding vardex_debug. With no values the name is empty and debug_ is
    // false.
    name_ = raws.empty() ? "" : raws[0].value("name", "");
    debug_ = raws.size() > 1 && raws[1].value("vardex_debug", false);
    if (type_ == "prepfail") return vardex::MakeError("bad config");
    return nullptr;
  }
  vardex::Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook>,
                                                        std::shared_ptr<vardex::Cache>) override {
    ui->Say("running");
    // Counted before the type is looked at, so failing, empty and blocked runs count too. Nothing
    // lowers it: it tells how many runs have started, not how many are active.
    running++;
    if (type_ == "runfail") return {nullptr, vardex::MakeError("boom")};
    if (type_ == "empty") return {nullptr, nullptr};
    if (type_ == "block") {
      base::MutexLock lock(mu_);
      // Wait gives up mu_ while it sleeps, which lets Cancel take it. The condition is tested
      // under the lock, so a stray wakeup does not end the run.
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return cancelled_; });
      return {nullptr, vardex::MakeError("Build was cancelled.")};
    }
    // For a builder named "web" the text is "art of web 100%". The bare percent sign comes through
    // intact only where the text is printed as data, not used as a printf format.
    return {std::make_shared<TextArtifact>("art of " + name_ + " 100%"), nullptr};
  }
  // Shared by all FakeBuilder objects in the process, so a test that runs after another one has to
  // compare with an earlier reading rather than with zero.
  static inline std::atomic<int> running{0};
  bool debug_ = false;

 private:
  std::string type_, name_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// Builder lookups may come from several threads at once.
class FakeEnvironment : public vardex::Environment {
 public:
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
  // Read once the command has returned.
  std::vector<std::string> lookups;
  // Called (unlocked) with the type of every builder lookup; an error it
  // returns is the lookup's.
  std::function<vardex::Error(const std::string&)> on_builder;

  vardex::Result<std::shared_ptr<vardex::Builder>> Builder(const std::string& name) override {
    {
      // The lock covers the list alone and ends with this block. The lookup is therefore recorded
      // even if on_builder fails it, and on_builder may block or look up another builder without
      // holding up other threads.
      base::MutexLock lock(mu_);
      lookups.push_back(name);
    }
    if (on_builder)
      if (auto err = on_builder(name)) return {nullptr, err};
    // A null builder with a null error is a lookup that found nothing, as distinct from one that
    // failed; on_builder has still been called for it.
    if (name == "unknown") return {nullptr, nullptr};
    return {std::make_shared<FakeBuilder>(name), nullptr};
  }
  std::shared_ptr<vardex::Cache> Cache() override { return nullptr; }
  vardex::Result<int> Cli(const std::vector<std::string>&) override { return {0, nullptr}; }
  vardex::Result<std::shared_ptr<vardex::Hook>> Hook(const std::string&) override { return {nullptr, nullptr}; }
  vardex::Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string&) override {
    return {nullptr, nullptr};
  }
  vardex::Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string&) override {
    return {nullptr, nullptr};
  }
  std::shared_ptr<vardex::Ui> Ui() override { return ui; }

 private:
  base::Mutex mu_;
};

// A template file with one builder per (name, type) pair.
class TemplateFile {
 public:
  TemplateFile(std::initializer_list<std::pair<std::string, std::string>> builders)
      : TemplateFile(std::vector<std::pair<std::string, std::string>>(builders)) {}
  explicit TemplateFile(const std::vector<std::pair<std::string, std::string>>& builders) {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string of its own. Each object
    // gets its own directory, and tests running side by side do not share a template.
    std::string t = (std::filesystem::temp_directory_path() / "vardex-cmdtest-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    vardex::Value doc = {{"builders", vardex::Value::array()}};
    for (const auto& [name, type] : builders) doc["builders"].push_back({{"name", name}, {"type", type}});
    Write(doc.dump());
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text has left its buffer when Write returns. The constructor may call this only after dir_
  // is set.
  void Write(const std::string& text) { std::ofstream(path()) << text; }
  // The destructor deletes the directory, so a copy would remove it while the other object still
  // used it.
  TemplateFile(const TemplateFile&) = delete;
  ~TemplateFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/template.json"; }

 private:
  std::string dir_;
};

}  // namespace cmdtest
