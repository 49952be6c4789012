#include "builder/virtualbox/builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "builder/virtualbox/steps.h"
#include "confbind/confbind.h"
#include "testing/turns/turns.h"
#include "testing/util/util.h"
#include "testing/virtualbox/fakes.h"
#include "text/duration.h"

namespace virtualbox {
namespace {

using vtest::Problems;

using testing::TempDir;

class NullDriver : public Driver {
 public:
  vardex::Result<bool> IsRunning(const std::string&) override { return {false, nullptr}; }
  vardex::Error Stop(const std::string&) override { return nullptr; }
  vardex::Error SuppressMessages() override { return nullptr; }
  vardex::Error VBoxManage(const std::vector<std::string>&) override { return nullptr; }
  vardex::Error VBoxManageMasked(const std::vector<std::string>&, const std::vector<std::string>&) override {
    return nullptr;
  }
  vardex::Error Verify() override { return nullptr; }
  vardex::Result<std::string> Version() override { return {"4.2.16", nullptr}; }
};

std::shared_ptr<Builder> NewBuilder() {
  return std::make_shared<Builder>([] {
    return vardex::Result<std::shared_ptr<Driver>>{std::make_shared<NullDriver>(), nullptr};
  });
}

class VirtualBoxPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_ = dir_ / "x.iso";
    std::ofstream(iso_) << "iso";
  }
  vardex::Value Base() {
    return {{"iso_url", iso_}, {"iso_md5", "ABCDEF0123"}, {"ssh_username", "root"}, {"output_directory", dir_ / "out"}};
  }
  TempDir dir_;
  std::string iso_;
};

TEST_F(VirtualBoxPrepareTest, MinimalEntryTakesTheDefaults) {
  auto b = NewBuilder();
  ASSERT_EQ(b->Prepare({Base()}), nullptr);
  const config& c = b->Config();
  EXPECT_EQ(c.DiskSize, 40000u);
  EXPECT_EQ(c.GuestAdditionsPath, "VBoxGuestAdditions.iso");
  EXPECT_EQ(c.GuestOSType, "Other");
  EXPECT_EQ(c.HTTPPortMin, 8000u);
  EXPECT_EQ(c.HTTPPortMax, 9000u);
  EXPECT_EQ(c.ISOMD5, "abcdef0123");
  EXPECT_EQ(c.ISOUrl, "file://" + iso_);
  EXPECT_EQ(c.ShutdownTimeout, 5 * text::kMinute);
  EXPECT_EQ(c.SSHHostPortMin, 2222u);
  EXPECT_EQ(c.SSHHostPortMax, 4444u);
  EXPECT_EQ(c.SSHPort, 22u);
  EXPECT_EQ(c.SSHWaitTimeout, 20 * text::kMinute);
  EXPECT_EQ(c.BootWait, 0);
  EXPECT_EQ(c.VBoxVersionFile, ".vbox_version");
  EXPECT_EQ(c.VMName, "vardex");
  EXPECT_TRUE(c.VBoxManage.empty());
  EXPECT_FALSE(c.VardexDebug);
}

TEST_F(VirtualBoxPrepareTest, LaterValuesOverlayEarlierOnesAndDurationsParse) {
  auto b = NewBuilder();
  vardex::Value over = {{"vm_name", "web"},
                        {"boot_wait", "1m30s"},
                        {"ssh_wait_timeout", "5s"},
                        {"vboxmanage", {{"modifyvm", "{{.Name}}", "--vram", "32"}}},
                        {"vardex_debug", true}};
  ASSERT_EQ(b->Prepare({Base(), over}), nullptr);
  EXPECT_EQ(b->Config().VMName, "web");
  EXPECT_EQ(b->Config().BootWait, 90 * text::kSecond);
  EXPECT_EQ(b->Config().SSHWaitTimeout, 5 * text::kSecond);
  ASSERT_EQ(b->Config().VBoxManage.size(), 1u);
  EXPECT_EQ(b->Config().VBoxManage[0][1], "{{.Name}}");
  EXPECT_TRUE(b->Config().VardexDebug);
}

TEST_F(VirtualBoxPrepareTest, UrlForms) {
  struct Case {
    std::string url;
    std::string rendered;  // empty: the problem below
    std::string problem;
  };
  const Case cases[] = {
      {"HTTP://example.com/a.iso", "http://example.com/a.iso", ""},
      {"https://example.com/a%20b.iso?x=1", "https://example.com/a%20b.iso?x=1", ""},
      {"FTP://example.com/a.iso", "", "Unsupported URL scheme in iso_url: ftp"},
      {"/nonexistent/dir/x.iso", "",
       "iso_url points to bad file: stat /nonexistent/dir/x.iso: No such file or directory"},
      {"http://example.com/%zz", "",
       "iso_url is not a valid URL: parse \"http://example.com/%zz\": invalid URL escape \"%zz\""},
      {"http://host:port/x.iso", "",
       "iso_url is not a valid URL: parse \"http://host:port/x.iso\": invalid port \":port\" after host"},
      {"http://host:99999999/x.iso", "",
       "iso_url is not a valid URL: parse \"http://host:99999999/x.iso\": invalid port \":99999999\" after host"},
      {"http://[::1/x.iso", "", "iso_url is not a valid URL: parse \"http://[::1/x.iso\": missing ']' in host"},
      {"http://ho st/x.iso", "",
       "iso_url is not a valid URL: parse \"http://ho st/x.iso\": invalid character \" \" in host name"},
      {"http://[::1]:8080/x.iso", "http://[::1]:8080/x.iso", ""},
      {"http://me:hunter22@example.com/%zz", "",
       "iso_url is not a valid URL: parse \"http://me:***@example.com/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto b = NewBuilder();
    vardex::Value v = Base();
    v["iso_url"] = c.url;
    auto err = b->Prepare({v});
    if (c.problem.empty()) {
      EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
      EXPECT_EQ(b->Config().ISOUrl, c.rendered);
    } else {
      EXPECT_EQ(Problems(err), std::vector<std::string>{c.problem});
    }
  }
  // A relative path is made absolute, so the rendered URL reads back as that file.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto b = NewBuilder();
  vardex::Value v = Base();
  v["iso_url"] = "x.iso";
  auto err = b->Prepare({v});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(b->Config().ISOUrl, "file://" + iso_);
}

TEST_F(VirtualBoxPrepareTest, EveryProblemIsReportedInCheckOrder) {
  auto b = std::make_shared<Builder>([] {
    return vardex::Result<std::shared_ptr<Driver>>{nullptr, vardex::MakeError("exec: \"VBoxManage\": not found")};
  });
  std::filesystem::create_directory(dir_ / "out");
  vardex::Value v = {{"http_port_min", 9000},         {"http_port_max", 9000},
                     {"iso_url", "/nonexistent.iso"}, {"output_directory", dir_ / "out"},
                     {"boot_wait", "soon"},           {"shutdown_timeout", "5"},
                     {"ssh_host_port_min", 30},       {"ssh_host_port_max", 20},
                     {"ssh_wait_timeout", "x"}};
  auto problems = Problems(b->Prepare({v}));
  std::vector<std::string> want = {
      "http_port_min must be less than http_port_max",
      "Due to large file sizes, an iso_md5 is required",
      "iso_url points to bad file: stat /nonexistent.iso: No such file or directory",
      "Output directory already exists. It must not exist.",
      "Failed parsing boot_wait: time: invalid duration \"soon\"",
      "Failed parsing shutdown_timeout: time: missing unit in duration \"5\"",
      "ssh_host_port_min must be less than ssh_host_port_max",
      "An ssh_username must be specified.",
      "Failed parsing ssh_wait_timeout: time: invalid duration \"x\"",
      "Failed creating VirtualBox driver: exec: \"VBoxManage\": not found",
  };
  EXPECT_EQ(problems, want);
  // After an earlier problem the URL keeps its configured text.
  EXPECT_EQ(b->Config().ISOUrl, "/nonexistent.iso");
}

// The disk and the export are made in the output directory under it.
TEST_F(VirtualBoxPrepareTest, VMNameMustBeAPlainFileName) {
  for (const std::string name : {"../escaped", "a/b", "/tmp/x", ".", ".."}) {
    vardex::Value v = Base();
    v["vm_name"] = name;
    EXPECT_EQ(Problems(NewBuilder()->Prepare({v})),
              std::vector<std::string>{"vm_name must be a plain file name (no path separator, not . or ..)"})
        << name;
  }
  vardex::Value v = Base();
  v["vm_name"] = "web..1";
  EXPECT_EQ(NewBuilder()->Prepare({v}), nullptr);
}

TEST_F(VirtualBoxPrepareTest, UnsignedFieldsKeepTheWholeNumber) {
  const confbind::Uint two63 = confbind::Uint{1} << 63;
  struct Case {
    vardex::Value settings;
    confbind::Uint disk_size, ssh_host_port_min, ssh_port;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      // Wrapped at 2^32 this would start the range at 1 and pass the check.
      {{{"ssh_host_port_min", 4294967297.0}},
       40000,
       4294967297u,
       22,
       {"ssh_host_port_min must be less than ssh_host_port_max"}},
      {{{"disk_size", 1e19}}, 10000000000000000000u, 2222, 22, {}},
      {{{"disk_size", 9223372036854775808.0}, {"ssh_port", 4294967318.0}}, two63, 2222, 4294967318u, {}},
      {{{"disk_size", -1.0}}, 18446744073709551615u, 2222, 22, {}},
      {{{"disk_size", 3.9}}, 3, 2222, 22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto b = NewBuilder();
    vardex::Value v = Base();
    v.update(c.settings);
    EXPECT_EQ(Problems(b->Prepare({v})), c.problems);
    EXPECT_EQ(b->Config().DiskSize, c.disk_size);
    EXPECT_EQ(b->Config().SSHHostPortMin, c.ssh_host_port_min);
    EXPECT_EQ(b->Config().SSHPort, c.ssh_port);
  }
}

TEST_F(VirtualBoxPrepareTest, AWrongTypeIsReportedAlone) {
  auto b = NewBuilder();
  vardex::Value v = Base();
  v["disk_size"] = "big";
  v["ssh_username"] = "";
  auto err = b->Prepare({v});
  ASSERT_NE(std::dynamic_pointer_cast<const confbind::Error>(err), nullptr) << vardex::ErrorText(err);
}

TEST_F(VirtualBoxPrepareTest, ZeroBootWaitMeansNoPause) {
  auto b = NewBuilder();
  vardex::Value v = Base();
  v["boot_wait"] = "0";
  ASSERT_EQ(b->Prepare({v}), nullptr);
  EXPECT_EQ(b->Config().BootWait, 0);
}

TEST(VirtualBoxArtifactTest, ListsFilesBelowSubdirectoriesInLexicalOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "out/sub");
  for (const char* f : {"out/b.vmdk", "out/a.ovf", "out/sub/c.txt"}) std::ofstream(dir / f) << "x";
  auto [files, err] = ListFiles(dir / "out");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(files, (std::vector<std::string>{dir / "out/a.ovf", dir / "out/b.vmdk", dir / "out/sub/c.txt"}));
  auto [none, merr] = ListFiles(dir / "missing");
  EXPECT_NE(merr, nullptr);

  Artifact artifact(dir / "out", files);
  EXPECT_EQ(artifact.BuilderId(), "lanternix.virtualbox");
  EXPECT_EQ(artifact.Id(), "VM");
  EXPECT_EQ(artifact.String(), "VM files in directory: " + dir / "out");
  EXPECT_EQ(artifact.Destroy(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(VirtualBoxBuilderTest, CancelBeforeRunDoesNothing) { NewBuilder()->Cancel(); }

// A driver whose version query waits until released, holding a Run there,
// then fails, so the Run goes no further.
class WaitingDriver : public NullDriver {
 public:
  WaitingDriver(std::promise<void>* asked, std::shared_future<void> released) : asked_(asked), released_(released) {}
  vardex::Result<std::string> Version() override {
    asked_->set_value();
    released_.wait_for(std::chrono::seconds(30));
    return {"", vardex::MakeError("no version")};
  }

 private:
  std::promise<void>* asked_;
  std::shared_future<void> released_;
};

// A driver whose version query is held at a gate, then fails.
class GateDriver : public NullDriver {
 public:
  explicit GateDriver(vtest::Gate& gate) : gate_(gate) {}
  vardex::Result<std::string> Version() override {
    gate_.Enter();
    return {"", vardex::MakeError("no version")};
  }

 private:
  vtest::Gate& gate_;
};

// A peer's second connection: its Prepare waits for the Run, its Cancel
// does not.
TEST_F(VirtualBoxPrepareTest, PrepareFromASecondCallerWaitsForTheRun) {
  vtest::Gate gate;
  auto b = std::make_shared<Builder>([&]() -> vardex::Result<std::shared_ptr<Driver>> {
    return {std::make_shared<GateDriver>(gate), nullptr};
  });
  vtest::ExpectPrepareWaitsForRun(b, {Base()}, gate, dir_.path());
}

// Calls from a peer may overlap: Prepares take turns with each other and
// with a Run, while Cancel still reaches the Run.
TEST_F(VirtualBoxPrepareTest, PrepareAndRunTakeTurnsAndCancelGetsThrough) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> asked, release;
  std::shared_future<void> released = release.get_future().share();
  auto b = std::make_shared<Builder>([&]() -> vardex::Result<std::shared_ptr<Driver>> {
    if (++inside > 1) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return {std::make_shared<WaitingDriver>(&asked, released), nullptr};
  });
  std::vector<std::thread> preparers;
  for (int t = 0; t < 4; ++t)
    preparers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(b->Prepare({Base()}), nullptr);
    });
  for (auto& t : preparers) t.join();
  EXPECT_FALSE(overlapped);

  auto run = std::async(std::launch::async,
                        [&] { return b->Run(std::make_shared<testing::RecordingUi>(), nullptr, nullptr); });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto prepare = std::async(std::launch::async, [&] { return b->Prepare({Base()}); });
  EXPECT_EQ(prepare.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Cancel reaches the step runner while the Run holds its turn, and
  // returns once the Run has ended.
  testing::LogCapture log;
  auto cancel = std::async(std::launch::async, [&] { b->Cancel(); });
  for (int i = 0; i < 1000 && !log.Contains("Cancelling the step runner..."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Contains("Cancelling the step runner..."));
  release.set_value();
  EXPECT_EQ(vardex::ErrorText(run.get().err), "Error reading version for guest additions download: no version");
  EXPECT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(prepare.get(), nullptr);
}

TEST(VirtualBoxScancodesTest, Table) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"a", {"1e", "9e"}},
      {"A", {"2a", "1e", "aa", "9e"}},
      {"!", {"2a", "02", "aa", "82"}},
      {" ", {"39", "b9"}},
      {"1=q]`\\/", {"02", "82", "0d", "8d", "10", "90", "1b", "9b", "29", "a9", "2b", "ab", "35", "b5"}},
      {"~|", {"2a", "29", "aa", "a9", "2a", "2b", "aa", "ab"}},
      {"<enter><return>", {"1c", "9c", "1c", "9c"}},
      {"<esc><tab>", {"01", "81", "0f", "8f"}},
      {"<wait><wait>", {"wait", "wait"}},
      {"\n", {"00", "80"}},
      {"\xff", {"00", "80"}},
      {"\xc3\x89", {"2a", "00", "aa", "80"}},  // an upper-case letter outside the rows
      {"<ENTER>", {"2a", "33", "aa", "b3", "2a", "12", "aa", "92", "2a", "31", "aa", "b1", "2a", "14",
                   "aa", "94", "2a", "12", "aa", "92", "2a", "13", "aa", "93", "2a", "34", "aa", "b4"}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(scancodes(input), want) << input;
}

}  // namespace
}  // namespace virtualbox
