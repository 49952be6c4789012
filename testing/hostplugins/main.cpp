// A builder plugin for the host's end-to-end tests. Its template keys:
//   mode        "files" (default): writes a.txt and b.txt into "dir" and
//               returns an artifact listing them; "block": says
//               "waiting for cancel" and waits (at most 60 s) for Cancel;
//               "crash": says "crashing" and ends the process; "fail":
//               returns the error "test builder failed"; "provision": runs
//               the provision hook with a communicator whose commands end
//               at once with status 0, then builds as "files".
//   dir         the artifact's directory (mode "files").
//   cache_key   writes "cached" into the host's cache entry of this key and
//               lists the entry's path among the artifact's files.
//   prepare_error  makes Prepare fail with this text.
//   token_file  Prepare writes the plugin's session token there, so a test
//               can look for it in the run's output.
//   cleanup_ms  (mode "block") after Cancel, says "cleaning up", waits this
//               long and says "cleaned up" before it returns.
//   cleanup_file  (mode "block") written with "cleaned up" once that is
//               said, so a test sees a clean-up that had no Ui to show it.
//   "provision-block" mode: runs the provision hook with a communicator
//               whose commands never end, then builds as "files".
//   download_url, download_md5  (mode "files") downloads the URL into the
//               host's cache under its write lock, as the ISO builders do,
//               and copies the entry to "copy.iso" in "dir".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "builder/common/download.h"
#include "vardex/core.h"
#include "vardex/plugin/serve.h"
#include "vardex/rpc/settings.h"

namespace {

using namespace std::chrono_literals;
using vardex::Error;
using vardex::Result;
using vardex::Value;

class FilesArtifact : public vardex::Artifact {
 public:
  FilesArtifact(std::string dir, std::vector<std::string> files) : dir_(std::move(dir)), files_(std::move(files)) {}
  std::string BuilderId() override { return "vardex.hosttest"; }
  Error Destroy() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return ec ? vardex::MakeError(ec.message()) : nullptr;
  }
  std::vector<std::string> Files() override { return files_; }
  std::string Id() override { return dir_; }
  std::string String() override { return "files in " + dir_ + " (100% test)"; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Takes every upload; every command ends at once with status 0, or never.
class InstantCommunicator : public vardex::Communicator {
 public:
  explicit InstantCommunicator(bool endless = false) : endless_(endless) {}
  Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override {
    return vardex::MakeError("download is not supported");
  }
  Error Start(std::shared_ptr<vardex::RemoteCmd> cmd) override {
    if (!endless_) std::thread([cmd] { cmd->SetExited(0); }).detach();
    return nullptr;
  }
  Error Upload(const std::string&, std::shared_ptr<vardex::ByteSource> source) override {
    char buf[4096];
    while (true) {
      auto [n, err] = source->Read(buf, sizeof buf);
      if (err) return err;
      if (n == 0) return nullptr;
    }
  }

 private:
  bool endless_;
};

class Builder : public vardex::Builder {
 public:
  void Cancel() override { cancelled_ = true; }

  Error Prepare(const std::vector<Value>& raws) override {
    for (const auto& raw : raws)
      if (raw.is_object())
        for (auto it = raw.begin(); it != raw.end(); ++it) config_[it.key()] = it.value();
    if (config_.contains("token_file"))
      std::ofstream(config_["token_file"].get<std::string>()) << vardex::rpc::SessionToken();
    if (config_.contains("prepare_error")) return vardex::MakeError(config_["prepare_error"].get<std::string>());
    return nullptr;
  }

  Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook> hook,
                                                std::shared_ptr<vardex::Cache> cache) override {
    std::string mode = config_.value("mode", "files");
    ui->Say("test builder running");
    if (mode == "block") {
      ui->Message("waiting for cancel");
      for (int i = 0; i < 6000 && !cancelled_; ++i) std::this_thread::sleep_for(10ms);
      if (int ms = config_.value("cleanup_ms", 0); cancelled_ && ms > 0) {
        ui->Say("cleaning up");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ui->Say("cleaned up");
        if (config_.contains("cleanup_file"))
          std::ofstream(config_["cleanup_file"].get<std::string>()) << "cleaned up\n";
      }
      return {nullptr, vardex::MakeError(cancelled_ ? "Build was cancelled." : "Cancel never arrived")};
    }
    if (mode == "crash") {
      ui->Say("crashing");
      _exit(42);
    }
    if (mode == "fail") return {nullptr, vardex::MakeError("test builder failed")};
    if (mode == "provision" || mode == "provision-block") {
      auto comm = std::make_shared<InstantCommunicator>(mode == "provision-block");
      if (auto err = hook->Run(vardex::kHookProvision, ui, comm, Value())) return {nullptr, err};
    }

    std::string dir = config_.value("dir", "");
    if (dir.empty()) return {nullptr, vardex::MakeError("dir is required")};
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    for (const char* name : {"a.txt", "b.txt"}) {
      std::string path = dir + "/" + name;
      std::ofstream(path) << name << "\n";
      files.push_back(path);
    }
    std::string key = config_.value("cache_key", "");
    if (!key.empty()) {
      // The host refuses a lock it cannot give by raising, as the ISO
      // builders' download steps expect.
      std::string path;
      try {
        path = cache->Lock(key);
      } catch (const std::exception& e) {
        return {nullptr, vardex::MakeError(e.what())};
      }
      std::ofstream(path) << "cached\n";
      cache->Unlock(key);
      auto [rpath, exists] = cache->RLock(key);
      cache->RUnlock(key);
      if (!exists || rpath != path) return {nullptr, vardex::MakeError("cache entry missing: " + rpath)};
      files.push_back(path);
    }
    std::string url = config_.value("download_url", "");
    if (!url.empty()) {
      std::string path = cache->Lock(url);
      auto cfg = std::make_shared<common::DownloadConfig>();
      cfg->Url = url;
      cfg->TargetPath = path;
      cfg->Hash = common::Digest::MD5();
      std::string hex = config_.value("download_md5", "");
      std::string sum;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) sum += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      cfg->Checksum = sum;
      auto [got, err] = common::DownloadClient(cfg).Get();
      std::error_code ec;
      if (!err) std::filesystem::copy_file(got, dir + "/copy.iso", ec);
      cache->Unlock(url);
      if (err) return {nullptr, err};
      if (ec) return {nullptr, vardex::MakeError("copy: " + ec.message())};
      files.push_back(dir + "/copy.iso");
    }
    return {std::make_shared<FilesArtifact>(dir, files), nullptr};
  }

 private:
  std::atomic<bool> cancelled_{false};
  Value config_ = Value::object();
};

}  // namespace

int main() {
  vardex::plugin::ServeBuilder(std::make_shared<Builder>());
  return 0;
}
