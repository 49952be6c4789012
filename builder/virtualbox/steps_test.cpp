// Single steps over a state bag, with a recording driver.
#include "builder/virtualbox/steps.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/socket.h"
#include "builder/common/step_bag.h"
#include "testing/vboxmanage/standin.h"
#include "testing/virtualbox/fakes.h"

namespace virtualbox {
namespace {

using testing::LogCapture;
using testing::RecordingUi;
using testing::TempDir;

class RecordingDriver : public Driver {
 public:
  std::string version = "4.2.16";
  std::string fail_on;  // first argument that fails
  bool running = false;
  int running_checks = 0;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::vector<std::string>> shown;  // what the log line of each call shows

  vardex::Result<bool> IsRunning(const std::string&) override {
    ++running_checks;
    return {running, nullptr};
  }
  vardex::Error Stop(const std::string& name) override { return VBoxManage({"controlvm", name, "poweroff"}); }
  vardex::Error SuppressMessages() override { return nullptr; }
  vardex::Error VBoxManage(const std::vector<std::string>& args) override { return VBoxManageMasked(args, args); }
  vardex::Error VBoxManageMasked(const std::vector<std::string>& args,
                                 const std::vector<std::string>& masked) override {
    calls.push_back(args);
    shown.push_back(masked);
    if (!args.empty() && args[0] == fail_on) return vardex::MakeError("VBoxManage error: boom");
    return nullptr;
  }
  vardex::Error Verify() override { return nullptr; }
  vardex::Result<std::string> Version() override { return {version, nullptr}; }
};

// A communicator that keeps uploads and runs nothing.
class MemoryComm : public vardex::Communicator {
 public:
  std::map<std::string, std::string> uploads;
  std::vector<std::string> commands;
  vardex::Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override {
    return vardex::MakeError("not implemented yet");
  }
  vardex::Error Start(std::shared_ptr<vardex::RemoteCmd> cmd) override {
    commands.push_back(cmd->Command);
    cmd->SetExited(3);
    return nullptr;
  }
  vardex::Error Upload(const std::string& path, std::shared_ptr<vardex::ByteSource> source) override {
    vardex::StringSink sink;
    auto [n, err] = vardex::Copy(sink, *source);
    uploads[path] = sink.Data();
    return err;
  }
};

class VirtualBoxStepTest : public ::testing::Test {
 protected:
  VirtualBoxStepTest() {
    cfg_->VMName = "web";
    cfg_->OutputDir = dir_ / "out";
    cfg_->HTTPPortMin = 8000;
    cfg_->HTTPPortMax = 9000;
    cfg_->GuestAdditionsPath = "VBoxGuestAdditions.iso";
    cfg_->VBoxVersionFile = ".vbox_version";
    bag_->Put(kConfig, cfg_);
    bag_->Put(kUi, std::shared_ptr<vardex::Ui>(ui_));
    bag_->Put(kDriver, std::shared_ptr<Driver>(driver_));
    bag_->Put(kVMName, std::string("web"));
    bag_->Put(kCommunicator, std::shared_ptr<vardex::Communicator>(comm_));
  }
  std::string StoredError() { return vardex::ErrorText(common::StoredError(bag_)); }
  // A loopback port that is free right now.
  static unsigned FreePort() {
    auto [sock, err] = base::Socket::Listen("127.0.0.1", 0);
    return sock.LocalPort();
  }

  TempDir dir_;
  std::shared_ptr<config> cfg_ = std::make_shared<config>();
  std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  std::shared_ptr<MemoryComm> comm_ = std::make_shared<MemoryComm>();
  stagerun::Bag bag_ = std::make_shared<stagerun::StateBag>();
};

TEST_F(VirtualBoxStepTest, PortSearchTriesEachPortOnceAndStopsWhenCancelled) {
  std::vector<unsigned> tried;
  auto choice = ChoosePort(100, 110, bag_, [&](unsigned p) {
    tried.push_back(p);
    return false;
  });
  EXPECT_EQ(vardex::ErrorText(choice.err), "No free port between 100 and 110");
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, (std::vector<unsigned>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));

  auto only = ChoosePort(8000, 8001, bag_, [](unsigned) { return true; });
  EXPECT_EQ(only.port, 8000u);

  // Numbers above 65535 are no ports: a range reaching past them tries only
  // the real ones, and one wholly above them (or of 2^63 numbers) none.
  tried.clear();
  auto high = ChoosePort(65533, 70000, bag_, [&](unsigned p) {
    tried.push_back(p);
    return false;
  });
  EXPECT_EQ(vardex::ErrorText(high.err), "No free port between 65533 and 70000");
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, (std::vector<unsigned>{65533, 65534, 65535}));
  tried.clear();
  auto above = ChoosePort(4294967297u, uint64_t{1} << 63, bag_, [&](unsigned p) {
    tried.push_back(p);
    return false;
  });
  EXPECT_EQ(vardex::ErrorText(above.err), "No free port between 4294967297 and 9223372036854775808");
  EXPECT_TRUE(tried.empty());

  bag_->Put(stagerun::kCancelled, true);
  auto cancelled = ChoosePort(100, 110, bag_, [](unsigned) { return false; });
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.err, nullptr);
}

TEST_F(VirtualBoxStepTest, HTTPServerServesTheDirectoryOnlyAndStopsOnCleanup) {
  {
    stepHTTPServer none;
    EXPECT_EQ(none.Run(bag_), stagerun::StepContinue);
    EXPECT_EQ(BagValue(bag_, kHTTPPort), 0u);
    none.Cleanup(bag_);
  }
  std::filesystem::create_directories(dir_ / "http/sub");
  std::ofstream(dir_ / "http/sub/preseed.cfg") << "d-i preseed";
  std::ofstream(dir_ / "secret.txt") << "outside";
  cfg_->HTTPDir = dir_ / "http";
  unsigned port = FreePort();
  cfg_->HTTPPortMin = port;
  cfg_->HTTPPortMax = port + 1;
  stepHTTPServer step;
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue) << StoredError();
  EXPECT_EQ(BagValue(bag_, kHTTPPort), port);
  EXPECT_TRUE(ui_->Has("say", "Starting HTTP server on port " + std::to_string(port)));
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  auto got = client.Get("/sub/preseed.cfg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "d-i preseed");
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt"}) {
    auto res = client.Get(path);
    EXPECT_TRUE(!res || (res->status != 200 && res->body != "outside")) << path;
  }
  step.Cleanup(bag_);
  EXPECT_FALSE(httplib::Client("127.0.0.1", static_cast<int>(port)).Get("/sub/preseed.cfg"));
}

TEST_F(VirtualBoxStepTest, HTTPServerFailsWhenTheRangeIsTaken) {
  std::filesystem::create_directories(dir_ / "http");
  cfg_->HTTPDir = dir_ / "http";
  auto [taken, err] = base::Socket::Listen("0.0.0.0", 0);
  ASSERT_EQ(err, nullptr);
  cfg_->HTTPPortMin = taken.LocalPort();
  cfg_->HTTPPortMax = taken.LocalPort() + 1;
  stepHTTPServer step;
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  std::string want =
      "No free port between " + std::to_string(cfg_->HTTPPortMin) + " and " + std::to_string(cfg_->HTTPPortMax);
  EXPECT_EQ(StoredError(), want);
  EXPECT_TRUE(ui_->Has("error", want));
  step.Cleanup(bag_);
}

TEST_F(VirtualBoxStepTest, OutputDirectoryIsCreatedExclusivelyAndRemovedOnlyByItsCreator) {
  stepPrepareOutputDir first;
  ASSERT_EQ(first.Run(bag_), stagerun::StepContinue);
  EXPECT_TRUE(std::filesystem::is_directory(cfg_->OutputDir));
  stepPrepareOutputDir second;
  EXPECT_EQ(second.Run(bag_), stagerun::StepHalt);
  EXPECT_NE(StoredError().find("File exists"), std::string::npos) << StoredError();
  EXPECT_TRUE(ui_->Lines("error").empty());
  bag_->Put(stagerun::kHalted, true);
  second.Cleanup(bag_);
  EXPECT_TRUE(std::filesystem::exists(cfg_->OutputDir)) << "removed by a step that did not create it";
  first.Cleanup(bag_);
  EXPECT_FALSE(std::filesystem::exists(cfg_->OutputDir));
}

TEST_F(VirtualBoxStepTest, SuccessfulRunKeepsTheOutputDirectory) {
  stepPrepareOutputDir step;
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue);
  step.Cleanup(bag_);
  EXPECT_TRUE(std::filesystem::exists(cfg_->OutputDir));
}

TEST_F(VirtualBoxStepTest, MachineStepsUseTheirPathsAndCleanUpWhatTheyMade) {
  cfg_->OutputDir = "out";
  stepCreateDisk disk;
  ASSERT_EQ(disk.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(driver_->calls[0][2], "out/web.vdi");
  stepExport exp;
  ASSERT_EQ(exp.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(BagValue(bag_, kExportPath), "out/vardex.ovf");

  driver_->calls.clear();
  driver_->fail_on = "createvm";
  stepCreateVM failed_create;
  EXPECT_EQ(failed_create.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "Error creating VM: VBoxManage error: boom");
  failed_create.Cleanup(bag_);
  EXPECT_EQ(driver_->calls.size(), 1u) << "no clean-up command after a failed createvm";

  driver_->calls.clear();
  driver_->fail_on = "modifyvm";
  stepCreateVM failed_modify;
  EXPECT_EQ(failed_modify.Run(bag_), stagerun::StepHalt);
  failed_modify.Cleanup(bag_);
  EXPECT_EQ(driver_->calls.back(), (std::vector<std::string>{"unregistervm", "web", "--delete"}));
}

TEST_F(VirtualBoxStepTest, ForwardRefusesAGuestPortOutsideTheRange) {
  cfg_->SSHPort = 70000;
  cfg_->SSHHostPortMin = 2222;
  cfg_->SSHHostPortMax = 4444;
  stepForwardSSH step;
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "ssh_port 70000 is not between 1 and 65535");
  EXPECT_TRUE(ui_->Has("error", "ssh_port 70000 is not between 1 and 65535"));
  EXPECT_TRUE(driver_->calls.empty());
}

TEST_F(VirtualBoxStepTest, CustomCommandsExpandTheMachineName) {
  stepVBoxManage empty;
  EXPECT_EQ(empty.Run(bag_), stagerun::StepContinue);
  EXPECT_TRUE(ui_->Lines().empty());
  EXPECT_TRUE(driver_->calls.empty());

  cfg_->VBoxManage = {{"modifyvm", "{{.Name}}", "--vram", "32"}, {"setextradata", "{{.Name}}", "k", "v"}};
  stepVBoxManage step;
  EXPECT_EQ(step.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(driver_->calls[0], (std::vector<std::string>{"modifyvm", "web", "--vram", "32"}));
  EXPECT_TRUE(ui_->Has("message", "Executing: setextradata web k v"));

  cfg_->VBoxManage = {{"modifyvm", "{{.Name"}};
  stepVBoxManage bad;
  EXPECT_EQ(bad.Run(bag_), stagerun::StepHalt);
  EXPECT_NE(StoredError().find("Error preparing command: template: arg:"), std::string::npos) << StoredError();
}

TEST_F(VirtualBoxStepTest, RunStepWaitsOnlyForAPositiveBootWaitAndPowersOffARunningMachine) {
  cfg_->BootWait = 0;
  stepRun quick;
  EXPECT_EQ(quick.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(driver_->calls[0], (std::vector<std::string>{"startvm", "web", "--type", "gui"}));
  EXPECT_TRUE(ui_->Lines("say") == std::vector<std::string>{"Starting the virtual machine..."});
  driver_->running = false;
  quick.Cleanup(bag_);
  EXPECT_EQ(driver_->calls.size(), 1u);

  cfg_->BootWait = 300 * 1000 * 1000;  // 300ms
  stepRun waiting;
  EXPECT_EQ(waiting.Run(bag_), stagerun::StepContinue);
  EXPECT_TRUE(ui_->Has("say", "Waiting 300ms for boot..."));
  driver_->running = true;
  waiting.Cleanup(bag_);
  EXPECT_EQ(driver_->calls.back(), (std::vector<std::string>{"controlvm", "web", "poweroff"}));
}

TEST_F(VirtualBoxStepTest, BootCommandTypesExpansionsAndPausesWithoutRuns) {
  cfg_->BootCommand = {"{{.HTTPIP}}:{{.HTTPPort}}", "<wait><wait>", "{{.Name}}"};
  bag_->Put(kHTTPPort, 8123u);
  int pauses = 0;
  stepTypeBootCommand step;
  step.Pause = [&] { ++pauses; };
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(pauses, 2);
  std::vector<std::string> sent;
  for (const auto& call : driver_->calls) {
    ASSERT_EQ(call.size(), 4u);
    EXPECT_EQ(call[2], "keyboardputscancode");
    sent.push_back(call[3]);
  }
  std::vector<std::string> want;
  for (const auto& part : {"10.0.2.2:8123", "web"}) {
    auto codes = scancodes(part);
    want.insert(want.end(), codes.begin(), codes.end());
  }
  EXPECT_EQ(sent, want);
}

// A password typed by the boot command cannot be rebuilt from the log: the
// keys of a registered secret are masked in the per-key lines and in the
// VBoxManage lines that send their codes.
TEST_F(VirtualBoxStepTest, BootCommandMasksTheKeysOfARegisteredSecret) {
  base::RegisterSecret("Hunter<22>pw");
  cfg_->BootCommand = {"root<enter>Hunter<22>pw<enter>"};
  LogCapture log;
  stepTypeBootCommand step;
  step.Pause = [] {};
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue);
  std::vector<std::string> texts;  // without time stamp and line feed
  for (const auto& l : log.Lines()) texts.push_back(l.substr(20, l.size() - 21));
  std::vector<std::string> sent;
  for (const auto& call : driver_->calls) sent.push_back(call.at(3));
  EXPECT_EQ(sent, scancodes("root<enter>Hunter<22>pw<enter>"));  // every key still typed
  int masked_keys = 0;
  for (const auto& t : texts) masked_keys += t == "Char '<masked>' scancodes: <masked> (shift: <masked>)";
  EXPECT_EQ(masked_keys, 12);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Char 'r' scancodes: [13 93] (shift: false)"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Special code '<enter>' found, replacing with: [1c 9c]"), 2);
  // Of the secret's codes, only the mask reaches the driver's log line.
  auto secret = scancodes("Hunter<22>pw");
  size_t first = scancodes("root<enter>").size();
  for (size_t i = 0; i < driver_->shown.size(); ++i) {
    bool in_secret = i >= first && i < first + secret.size();
    EXPECT_EQ(driver_->shown[i].at(3), in_secret ? "<masked>" : driver_->calls[i].at(3)) << i;
  }
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("'H'"), std::string::npos) << t;
    EXPECT_EQ(t.find("'<'"), std::string::npos) << t;
  }
}

// Split across entries, and by a <wait>, a secret is masked all the same:
// the per-key lines together cannot rebuild it.
TEST_F(VirtualBoxStepTest, BootCommandMasksASecretSplitAcrossEntries) {
  base::RegisterSecret("Split<7>secret");
  cfg_->BootCommand = {"root<enter>Spl", "it<7", ">se<wait>cret<enter>"};
  LogCapture log;
  stepTypeBootCommand step;
  step.Pause = [] {};
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue);
  std::vector<std::string> texts;
  for (const auto& l : log.Lines()) texts.push_back(l.substr(20, l.size() - 21));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Char '<masked>' scancodes: <masked> (shift: <masked>)"), 14);
  std::string shown;  // the characters named in the log
  for (const auto& t : texts)
    if (t.starts_with("Char '") && !t.starts_with("Char '<masked>'")) shown += t.substr(6, 1);
  EXPECT_EQ(shown, "root");
  auto secret = scancodes("Split<7>secret");
  size_t first = scancodes("root<enter>").size();
  ASSERT_EQ(driver_->shown.size(), first + secret.size() + 2);
  std::vector<std::string> typed;
  for (size_t i = 0; i < driver_->shown.size(); ++i) {
    bool in_secret = i >= first && i < first + secret.size();
    EXPECT_EQ(driver_->shown[i].at(3), in_secret ? "<masked>" : driver_->calls[i].at(3)) << i;
    if (in_secret) typed.push_back(driver_->calls[i].at(3));
  }
  EXPECT_EQ(typed, secret);  // every key still typed
}

TEST_F(VirtualBoxStepTest, BootCommandStopsAtACancellationAndAtAFailure) {
  cfg_->BootCommand = {"ab"};
  stepTypeBootCommand step;
  step.Pause = [] {};
  bag_->Put(stagerun::kCancelled, true);
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  EXPECT_TRUE(driver_->calls.empty());
  EXPECT_EQ(StoredError(), "");

  bag_->Remove(stagerun::kCancelled);
  driver_->fail_on = "controlvm";
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(driver_->calls.size(), 1u);
  EXPECT_EQ(StoredError(), "Error sending boot command: VBoxManage error: boom");
  EXPECT_TRUE(ui_->Has("error", "Error sending boot command: VBoxManage error: boom"));

  cfg_->BootCommand = {};
  stepTypeBootCommand empty;
  driver_->calls.clear();
  EXPECT_EQ(empty.Run(bag_), stagerun::StepContinue);
  EXPECT_TRUE(driver_->calls.empty());
  EXPECT_TRUE(ui_->Has("say", "Typing the boot command..."));
}

TEST_F(VirtualBoxStepTest, UploadsTheInstalledVersionAndTheAdditionsToTheirGuestPaths) {
  driver_->version = "4.2.1";
  std::ofstream(dir_ / "additions.iso") << "ISO";
  bag_->Put(kGuestAdditionsPath, dir_ / "additions.iso");
  cfg_->GuestAdditionsPath = "/opt/additions/VBoxGuestAdditions_{{.Version}}.iso";
  stepUploadVersion version;
  ASSERT_EQ(version.Run(bag_), stagerun::StepContinue);
  stepUploadGuestAdditions additions;
  ASSERT_EQ(additions.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(comm_->uploads[".vbox_version"], "4.2.1");
  EXPECT_EQ(comm_->uploads["/opt/additions/VBoxGuestAdditions_4.2.1.iso"], "ISO");
  EXPECT_TRUE(ui_->Has("say", "Uploading VirtualBox version info (4.2.1)"));

  bag_->Put(kGuestAdditionsPath, dir_ / "missing.iso");
  EXPECT_EQ(additions.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError().rfind("Error opening guest additions ISO: ", 0), 0u) << StoredError();
}

TEST_F(VirtualBoxStepTest, GuestAdditionsOfARewrittenVersionComeFromItsOwnDirectory) {
  vtest::FileSite site(true);
  vtest::PublishGuestAdditions(site, "4.2.0", "additions 4.2.0");
  ::setenv("VARDEX_VIRTUALBOX_DOWNLOAD_URL", (site.BaseURL() + "/").c_str(), 1);
  ::setenv("SSL_CERT_FILE", site.CAFile().c_str(), 1);
  auto cache = std::make_shared<testing::DirCache>();
  bag_->Put(kCache, std::shared_ptr<vardex::Cache>(cache));
  driver_->version = "4.2.1";
  LogCapture log;
  stepDownloadGuestAdditions step;
  auto action = step.Run(bag_);
  ::unsetenv("VARDEX_VIRTUALBOX_DOWNLOAD_URL");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(action, stagerun::StepContinue) << StoredError();
  EXPECT_TRUE(log.Contains("Rewriting guest additions version: 4.2.1 to 4.2.0"));
  std::ifstream in(BagValue(bag_, kGuestAdditionsPath));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "additions 4.2.0");
  EXPECT_EQ(site.Requests("/virtualbox/4.2.0/VBoxGuestAdditions_4.2.0.iso"), 1);
}

TEST_F(VirtualBoxStepTest, ISOFromAFileURLIsCopiedAndTheCopyRemovedOnCleanup) {
  std::ofstream(dir_ / "local.iso") << "local iso";
  cfg_->ISOUrl = "file://" + dir_ / "local.iso";
  cfg_->ISOMD5 = vtest::Md5Hex("local iso");
  auto cache = std::make_shared<testing::DirCache>();
  bag_->Put(kCache, std::shared_ptr<vardex::Cache>(cache));
  stepDownloadISO step;
  ASSERT_EQ(step.Run(bag_), stagerun::StepContinue) << StoredError();
  std::string copy = BagValue(bag_, kISOPath);
  EXPECT_EQ(std::filesystem::path(copy).filename(), "image.iso");
  EXPECT_NE(copy, dir_ / "local.iso");
  EXPECT_FALSE(std::filesystem::exists(cache->PathOf(cfg_->ISOUrl)));
  step.Cleanup(bag_);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(copy).parent_path()));

  cfg_->ISOMD5 = "abc";
  stepDownloadISO odd;
  EXPECT_EQ(odd.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "Error parsing checksum: odd length hex string");
  EXPECT_TRUE(ui_->Has("error", "Error parsing checksum: odd length hex string"));
}

TEST_F(VirtualBoxStepTest, ISODownloadErrorShowsTheUrlWithoutItsPassword) {
  int port = FreePort();  // nothing listens there
  cfg_->ISOUrl = "http://me:hunter22@127.0.0.1:" + std::to_string(port) + "/x.iso";
  cfg_->ISOMD5 = vtest::Md5Hex("x");
  auto cache = std::make_shared<testing::DirCache>();
  bag_->Put(kCache, std::shared_ptr<vardex::Cache>(cache));
  LogCapture log;
  stepDownloadISO step;
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  std::string want = "Error downloading ISO: GET http://me:***@127.0.0.1:" + std::to_string(port) + "/x.iso: ";
  EXPECT_EQ(StoredError().rfind(want, 0), 0u) << StoredError();
  EXPECT_TRUE(ui_->Has("error", StoredError()));
  EXPECT_EQ(StoredError().find("hunter22"), std::string::npos);
  EXPECT_FALSE(log.Contains("hunter22"));
}

// The boot wait and the shutdown wait end soon after a cancel; the machine
// is left to the run step's clean-up.
TEST_F(VirtualBoxStepTest, BootAndShutdownWaitsEndSoonAfterACancel) {
  cfg_->BootWait = int64_t(600) * 1000 * 1000 * 1000;
  cfg_->ShutdownCommand = "sudo poweroff";
  cfg_->ShutdownTimeout = int64_t(600) * 1000 * 1000 * 1000;
  driver_->running = true;
  stepRun run;
  stepShutdown shutdown;
  for (auto* step : std::vector<stagerun::Step*>{&run, &shutdown}) {
    bag_->Remove(stagerun::kCancelled);
    std::thread cancel([bag = bag_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      bag->Put(stagerun::kCancelled, true);
    });
    auto started = std::chrono::steady_clock::now();
    step->Run(bag_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << step->Name();
    cancel.join();
  }
  EXPECT_EQ(StoredError(), "");
  EXPECT_EQ(driver_->calls.back(), (std::vector<std::string>{"startvm", "web", "--type", "gui"}));
}

TEST_F(VirtualBoxStepTest, ShutdownByCommandWaitsForTheMachineAndTimesOut) {
  cfg_->ShutdownCommand = "sudo poweroff";
  cfg_->ShutdownTimeout = 1500 * 1000 * 1000LL;  // 1.5s
  driver_->running = true;
  stepShutdown step;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(comm_->commands, std::vector<std::string>{"sudo poweroff"}) << "a non-zero exit still waits";
  EXPECT_EQ(StoredError(), "Timeout while waiting for machine to shut down.");

  driver_->running = false;
  cfg_->ShutdownCommand = "";
  LogCapture log;
  stepShutdown poweroff;
  EXPECT_EQ(poweroff.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(driver_->calls.back(), (std::vector<std::string>{"controlvm", "web", "poweroff"}));
  EXPECT_TRUE(log.Contains("VM shut down."));
}

TEST_F(VirtualBoxStepTest, SSHWaitShorterThanOneAttemptTimesOutBeforeAnyAttempt) {
  cfg_->SSHWaitTimeout = 1000 * 1000 * 1000LL;
  cfg_->SSHUser = "nobody";
  bag_->Put(kSSHHostPort, FreePort());
  LogCapture log;
  stepWaitForSSH step;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  step.Cleanup(bag_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(ui_->Has("error", "Timeout waiting for SSH."));
  EXPECT_FALSE(log.Contains("TCP connection to SSH ip/port failed"));
  EXPECT_TRUE(log.Contains("Waiting for SSH, up to timeout: 1s"));
}

}  // namespace
}  // namespace virtualbox

namespace virtualbox {
namespace {

// Two builder processes must not walk the same port sequence. The
// "threadsafe" death-test style runs each child as a fresh process.
TEST(VirtualBoxPortTest, GeneratorIsSeededPerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: it takes the parent's
  // directory from the environment.
  std::string dir;
  std::unique_ptr<TempDir> own;
  if (const char* inherited = std::getenv("VBOX_TEST_DRAW_DIR")) {
    dir = inherited;
  } else {
    own = std::make_unique<TempDir>();
    dir = own->path();
    ::setenv("VBOX_TEST_DRAW_DIR", dir.c_str(), 1);
  }
  for (const char* name : {"a", "b"}) {
    std::string path = dir + "/" + name;
    EXPECT_EXIT(
        {
          std::ofstream(path) << RandomBelow(uint64_t(1) << 62);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::unsetenv("VBOX_TEST_DRAW_DIR");
  std::ifstream a(dir + "/a"), b(dir + "/b");
  std::string first((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  std::string second((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace virtualbox
