// Whole runs of the builder in this process with the stand-in Fusion tools.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/socket.h"
#include "builder/common/step_bag.h"
#include "builder/vmware/builder.h"
#include "builder/vmware/steps.h"
#include "testing/fusion/fusion.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"
#include "text/big_endian.h"
#include "testing/vboxmanage/standin.h"

namespace vmware {
namespace {

namespace fs = std::filesystem;

// Collects the builder's output as "kind: text" lines for the test to search. The mutex is there
// because the build writes from another thread than the one that calls Has. Ask answers with an
// empty string at once, so no prompt can block a run.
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

// A cache with one fixed entry, dir_/iso, whatever key is asked for. It does no real locking; its
// purpose is to look at the directory at the moment of Unlock and keep what it saw in
// partial_at_unlock.
class FileCache : public vardex::Cache {
 public:
  explicit FileCache(std::string dir) : dir_(std::move(dir)) {}
  std::string Lock(const std::string&) override { return dir_ + "/iso"; }
  std::pair<std::string, bool> RLock(const std::string&) override { return {dir_ + "/iso", false}; }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string&) override { partial_at_unlock = fs::exists(dir_ + "/iso") || HasPartial(); }
  // Starts as true so that a run which never calls Unlock fails the test instead of passing it
  // unseen.
  bool partial_at_unlock = true;

 private:
  bool HasPartial() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      // A prefix test: rfind with position 0 can match only at the start, so both "iso" and a name
      // such as "iso.part" count.
      if (e.path().filename().string().rfind("iso", 0) == 0) return true;
    }
    return false;
  }
  std::string dir_;
};

// Succeeds without doing anything, so a hook can't be the reason for a run's result.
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
  // The slow file keeps the download under way long enough for the cancel to arrive in the middle
  // of it.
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
  // Run blocks until the build ends, so it gets its own thread and this one is free to cancel it.
  auto run = std::async(std::launch::async, [&] { return builder->Run(ui, std::make_shared<NoHook>(), cache); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The cancel must not come before the transfer has begun, or the abort of a running download
  // would go untested. The deadline turns a download that never starts into a failure instead of a
  // hang.
  while (!isos.SlowActive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(isos.SlowActive());
  builder->Cancel();
  // get waits for Run to return, so the checks below see the final state of the cache, the output
  // directory and the recorded calls.
  auto [artifact, err] = run.get();
  EXPECT_EQ(vardex::ErrorText(err), "Build was cancelled.");
  EXPECT_EQ(artifact, nullptr);
  EXPECT_TRUE(ui->Has("say: Interrupt received. Cancelling download..."));
  EXPECT_FALSE(cache->partial_at_unlock) << "the aborted download's file was still there at unlock";
  EXPECT_FALSE(fs::exists(work / "out"));
  // The build ended before a Fusion tool was called.
  EXPECT_TRUE(standin.Calls().empty());
}

// A VNC server of one connection: the RFB 3.8 opening without
// authentication, then, when asked, a framebuffer update far beyond the
// client's bound; it records the key events it receives.
class FakeVNC {
 public:
  // Port 0 lets the system pick a free port, which is then published in port for the test to put
  // in the state bag.
  explicit FakeVNC(bool oversized_update) {
    auto [l, err] = base::Socket::Listen("127.0.0.1", 0);
    if (err) throw std::runtime_error(err->Error());
    listener_ = std::move(l);
    port = listener_.LocalPort();
    // Started in the constructor's body, when all members exist: Serve uses mu_, cv_ and conn_,
    // which are declared after thread_.
    thread_ = std::thread([this, oversized_update] { Serve(oversized_update); });
  }
  ~FakeVNC() {
    // Shutting down the listener ends an Accept that still waits, and shutting down conn_ ends a
    // blocked receive; without them join could wait forever. The inner scope gives mu_ back before
    // join, because Serve needs it to set closed_.
    listener_.Shutdown();
    {
      std::lock_guard lock(mu_);
      if (conn_.Valid()) conn_.Shutdown();
    }
    thread_.join();
  }
  // Waits until the client has closed its end.
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    // closed_ also becomes true when the handshake fails or something other than a key event
    // arrives. The result is false if none of this happens within 10 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
  }
  std::vector<std::pair<uint32_t, bool>> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  uint16_t port = 0;

 private:
  void Serve(bool oversized_update) {
    auto [c, aerr] = listener_.Accept();
    if (aerr) return;
    {
      std::lock_guard lock(mu_);
      conn_ = std::move(c);
    }
    // conn_ is not assigned again after this point, so Serve may use it without the lock; holding
    // mu_ during a blocking receive would shut out Keys and the destructor.
    const base::Socket& conn = conn_;
    char buf[16];
    std::string init = "RFB 003.008\n";
    // The steps alternate as the protocol demands, and && stops at the first that fails, since
    // SendAll and RecvAll return an error or null. The lengths are given explicitly because the
    // zero bytes would end a C string.
    bool ok = !conn.SendAll(init.data(), init.size()) && !conn.RecvAll(buf, 12) &&
              !conn.SendAll("\x01\x01", 2) && !conn.RecvAll(buf, 1) && !conn.SendAll("\0\0\0\0", 4) &&
              !conn.RecvAll(buf, 1);
    if (ok) {
      std::string server_init;
      text::AppendBigEndian16(server_init, 640);
      text::AppendBigEndian16(server_init, 480);
      server_init += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\0\0\0", 16);
      text::AppendBigEndian32(server_init, 4);
      server_init += "fake";
      if (oversized_update) {
        // Only the head of an update is sent, for a rectangle of 65535 by 65535, with no pixels
        // behind it; the announced size alone has to make the client give up.
        server_init += std::string("\0\0\0\x01\0\0\0\0\xff\xff\xff\xff\0\0\0\0", 16);
      }
      ok = !conn.SendAll(server_init.data(), server_init.size());
    }
    unsigned char event[8];
    // A key event is 8 bytes: the type 4, the down flag, two bytes of padding and the keysym in
    // big-endian order. The loop ends when the client closes or sends another type of message.
    while (ok && !conn.RecvAll(event, sizeof event)) {
      if (event[0] != 4) break;
      std::lock_guard lock(mu_);
      keys_.emplace_back(text::ReadBigEndian32(event + 4), event[1] != 0);
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  base::Socket listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Socket conn_;
  bool closed_ = false;
  std::vector<std::pair<uint32_t, bool>> keys_;
};

// Gives each test a state bag with what the step reads, apart from kVNCPort: the port is known
// only once the test has made its FakeVNC.
class BootCommandStepTest : public ::testing::Test {
 protected:
  BootCommandStepTest() {
    cfg_->VMName = "web";
    bag_->Put(kConfig, cfg_);
    bag_->Put(kUi, std::shared_ptr<vardex::Ui>(ui_));
    bag_->Put(kHTTPPort, 0u);
  }
  std::string StoredError() { return vardex::ErrorText(common::StoredError(bag_)); }

  vtest::FusionStandIn standin_;  // the ifconfig that knows vmnet8
  std::shared_ptr<config> cfg_ = std::make_shared<config>();
  std::shared_ptr<vtest::RecordingUi> ui_ = std::make_shared<vtest::RecordingUi>();
  stagerun::Bag bag_ = std::make_shared<stagerun::StateBag>();
};

// A server that sends an update beyond the client's bound loses the
// connection; the keys that follow cannot be typed, and the step says so
// instead of leaving the build to wait for SSH until its time-out.
TEST_F(BootCommandStepTest, AKeyThatCannotBeSentHaltsTheStepWithItsError) {
  FakeVNC vnc(true);
  bag_->Put(kVNCPort, static_cast<unsigned>(vnc.port));
  cfg_->BootCommand = {"<wait>abc<enter>", "def"};
  vtest::LogCapture log;
  stepTypeBootCommand step;
  // The <wait> at the head of the command is used as a meeting point: typing goes on only after
  // the client has dropped the connection, so "a" is certain to fail.
  step.Pause = [&] { EXPECT_TRUE(vnc.WaitClosed()); };
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  EXPECT_TRUE(StoredError().starts_with("Error sending boot command: ")) << StoredError();
  EXPECT_TRUE(ui_->Has("error", StoredError()));
  EXPECT_TRUE(vnc.Keys().empty());
  // The typing stopped at the first key.
  EXPECT_TRUE(log.Has("Sending char 'a', code 97, shift false"));
  EXPECT_FALSE(log.Contains("Sending char 'b'"));
}

// A registered secret split across boot_command entries, and by a <wait>,
// is still masked key by key: the log lines together do not rebuild it.
TEST_F(BootCommandStepTest, ASecretSplitAcrossEntriesIsMaskedAsAWhole) {
  base::RegisterSecret("Split<7>secret");
  FakeVNC vnc(false);
  bag_->Put(kVNCPort, static_cast<unsigned>(vnc.port));
  // Joined without the <wait>, the entries read "root<enter>Split<7>secret<enter>". The "<7>" is
  // no special code and is typed as three characters.
  cfg_->BootCommand = {"root<enter>Spl", "it<7", ">se<wait>cret<enter>"};
  vtest::LogCapture log;
  stepTypeBootCommand step;
  int pauses = 0;
  step.Pause = [&] { ++pauses; };
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue) << StoredError();
  EXPECT_EQ(pauses, 1);
  int masked = 0;
  std::string shown;  // the characters named in the log
  // Each character of the secret must give one masked line: 5 for "Split", 3 for "<7>" and 6 for
  // "secret", 14 in all. The prefix "Sending char '" is 14 characters long, so substr(14, 1) is
  // the character shown.
  for (const auto& t : log.Texts()) {
    masked += t == "Sending char '<masked>', code <masked>, shift <masked>";
    if (t.starts_with("Sending char '") && !t.starts_with("Sending char '<masked>'")) shown += t.substr(14, 1);
  }
  EXPECT_EQ(masked, 14);
  EXPECT_EQ(shown, "root");
  EXPECT_TRUE(log.Has("Sending char 'r', code 114, shift false"));
  // Every key still reached the server, the secret's included.
  step.Pause = nullptr;
  // The server records keys on its own thread; waiting for the close makes sure that it has read
  // them all before they are compared.
  ASSERT_TRUE(vnc.WaitClosed());
  std::string typed;
  // Only presses count, and Shift is left out. The one key here at or above 0x80 is Enter, which
  // is put back as a newline.
  for (const auto& [k, down] : vnc.Keys())
    if (down && k != 0xFFE1) typed += k < 0x80 ? static_cast<char>(k) : '\n';
  EXPECT_EQ(typed, "root\nSplit<7>secret\n");
}

}  // namespace
}  // namespace vmware
