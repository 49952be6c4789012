// Whole runs of the builder in this process with the stand-in Fusion tools.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "builder/vmware/builder.h"
#include "testing/fusion/fusion.h"
#include "testing/util/util.h"
#include "testing/vboxmanage/standin.h"

namespace vmware {
namespace {

namespace fs = std::filesystem;

class LinesUi : public vardex::Ui {
 public:
  vardex::Result<std::string> Ask(const std::string&) override { return {"", nullptr}; }
  void Error(const std::string& m) override { Add("error: " + m); }
  void Message(const std::string& m) override { Add("message: " + m); }
  void Say(const std::string& m) override { Add("say: " + m); }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FileCache : public vardex::Cache {
 public:
  explicit FileCache(std::string dir) : dir_(std::move(dir)) {}
  std::string Lock(const std::string&) override { return dir_ + "/iso"; }
  std::pair<std::string, bool> RLock(const std::string&) override { return {dir_ + "/iso", false}; }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string&) override { partial_at_unlock = fs::exists(dir_ + "/iso") || HasPartial(); }
  bool partial_at_unlock = true;

 private:
  bool HasPartial() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("iso", 0) == 0) return true;
    }
    return false;
  }
  std::string dir_;
};

class NoHook : public vardex::Hook {
 public:
  vardex::Error Run(const std::string&, std::shared_ptr<vardex::Ui>, std::shared_ptr<vardex::Communicator>,
                    const vardex::Value&) override {
    return nullptr;
  }
};

TEST(VMwareRunTest, CancelledISODownloadIsAbortedBeforeTheCacheEntryIsUnlocked) {
  vtest::FusionStandIn standin;
  vtest::FileSite isos(false);
  isos.SetSlow("/install.iso");
  vtest::TempDir work;
  fs::create_directories(work / "cache");
  auto builder = std::make_shared<Builder>();
  ASSERT_EQ(builder->Prepare({{{"iso_url", isos.BaseURL() + "/install.iso"},
                               {"iso_md5", "00112233445566778899aabbccddeeff"},
                               {"ssh_username", "root"},
                               {"output_directory", work / "out"}}}),
            nullptr);
  auto ui = std::make_shared<LinesUi>();
  auto cache = std::make_shared<FileCache>(work / "cache");
  auto run = std::async(std::launch::async, [&] { return builder->Run(ui, std::make_shared<NoHook>(), cache); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!isos.SlowActive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(isos.SlowActive());
  builder->Cancel();
  auto [artifact, err] = run.get();
  EXPECT_EQ(vardex::ErrorText(err), "Build was cancelled.");
  EXPECT_EQ(artifact, nullptr);
  EXPECT_TRUE(ui->Has("say: Interrupt received. Cancelling download..."));
  EXPECT_FALSE(cache->partial_at_unlock) << "the aborted download's file was still there at unlock";
  EXPECT_FALSE(fs::exists(work / "out"));
  EXPECT_TRUE(standin.Calls().empty());
}

}  // namespace
}  // namespace vmware
