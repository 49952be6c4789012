// The builder's whole run against the stand-in VBoxManage, a real sshd as
// the guest, an HTTPS download site and an HTTP ISO server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "builder/virtualbox/builder.h"
#include "builder/virtualbox/steps.h"
#include "testing/sshd/sshd.h"
#include "testing/util/util.h"
#include "testing/vboxmanage/standin.h"
#include "testing/virtualbox/fakes.h"

namespace virtualbox {
namespace {

using testing::DirCache;
using testing::FuncHook;
using testing::RecordingUi;
using testing::TempDir;

// 100009 bytes: 100000 letters and the nine of the word at the end.
const std::string kIso = std::string(100000, 'i') + "installer";
const std::string kAdditions = "guest additions image";

using vtest::ReadFile;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class VirtualBoxRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [password, err] = vtest::SshdUserPassword();
    // A failed ASSERT here makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_EQ(err, nullptr) << vardex::ErrorText(err) << " (run scripts/install-deps as root)";
    password_ = password;
    vtest::PublishGuestAdditions(site_, "4.2.16", kAdditions);
    ::setenv("VARDEX_VIRTUALBOX_DOWNLOAD_URL", site_.BaseURL().c_str(), 1);
    ::setenv("SSL_CERT_FILE", site_.CAFile().c_str(), 1);
    isos_.Set("/install.iso", kIso);
    std::filesystem::create_directories(work_ / "http");
    std::ofstream(work_ / "http/preseed.cfg") << "d-i";
    // A wide, random range keeps parallel tests apart.
    unsigned low = 26000 + static_cast<unsigned>(RandomBelow(4000));
    config_ = {
        {"iso_url", isos_.BaseURL() + "/install.iso"},
        {"iso_md5", vtest::Md5Hex(kIso)},
        {"ssh_username", vtest::kSshdUser},
        {"ssh_password", password_},
        {"ssh_host_port_min", low},
        {"ssh_host_port_max", low + 2000},
        {"ssh_wait_timeout", "60s"},
        {"output_directory", work_ / "out"},
        {"http_directory", work_ / "http"},
        {"boot_command", {"<esc>a<wait>", "{{.HTTPIP}}"}},
        {"vboxmanage", {{"modifyvm", "{{.Name}}", "--vram", "32"}}},
        {"shutdown_command", "touch " + standin_.HaltMarker()},
        {"virtualbox_version_file", standin_.GuestDir() + "/vbox_version"},
        {"guest_additions_path", standin_.GuestDir() + "/additions_{{.Version}}.iso"},
    };
  }
  void TearDown() override {
    ::unsetenv("VARDEX_VIRTUALBOX_DOWNLOAD_URL");
    ::unsetenv("SSL_CERT_FILE");
    // StopAll reports whether it found a machine still running, so a true result means the build
    // failed to stop its own.
    EXPECT_FALSE(standin_.StopAll()) << "a machine was left running";
  }

  // Prepares and runs one build with config_ as it is at the time of the call. A test that needs
  // to cancel passes its own builder, so it holds the pointer before the run starts on another
  // thread. An error from Prepare is returned in the same way as one from the build.
  vardex::Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<FuncHook> hook = nullptr,
                                                        std::shared_ptr<Builder> builder = nullptr) {
    builder_ = builder ? builder : std::make_shared<Builder>();
    if (auto err = builder_->Prepare({config_})) return {nullptr, err};
    if (!hook) {
      // The default hook does nothing and reports success, so provisioning passes.
      hook = std::make_shared<FuncHook>([](const std::string&, auto, auto) { return vardex::Error(); });
    }
    return builder_->Run(ui_, hook, cache_);
  }

  // What every run leaves behind, however it ended.
  void ExpectCleanedUp() {
    EXPECT_TRUE(standin_.Machines().empty());
    // The working disk must go even after a successful build, where the exported files stay.
    EXPECT_FALSE(std::filesystem::exists(work_ / "out/vardex.vdi"));
    for (const auto& call : standin_.Calls()) {
      // For a DVD attachment, element 10 is taken as the path of the image. Its parent directory
      // must be gone, not just the file. A value with no directory part has an empty parent path,
      // which does not exist either.
      if (call.size() > 9 && call[0] == "storageattach" && call[8] == "dvddrive") {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(call[10]).parent_path())) << "ISO copy left";
      }
    }
  }

  vtest::VBoxStandIn standin_;
  // The flag selects HTTPS for the additions site and plain HTTP for the ISO server.
  vtest::FileSite site_{true};
  vtest::FileSite isos_{false};
  TempDir work_;
  std::string password_;
  vardex::Value config_;
  // The UI and the cache live as long as the test, so lines, lock events and cached files add up
  // over several Run calls.
  std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
  std::shared_ptr<DirCache> cache_ = std::make_shared<DirCache>();
  std::shared_ptr<Builder> builder_;
};

// Follows one successful build from the command order to the files left, then repeats it to see
// the cache used. The hook runs a command in the guest, which shows that the communicator it
// receives works.
TEST_F(VirtualBoxRunTest, BuildsExportsAndCleansUp) {
  std::string provisioned;
  auto hook = std::make_shared<FuncHook>([&](const std::string& name, std::shared_ptr<vardex::Ui> ui,
                                             std::shared_ptr<vardex::Communicator> comm) -> vardex::Error {
    EXPECT_EQ(name, "vardex_provision");
    auto cmd = std::make_shared<vardex::RemoteCmd>();
    auto out = std::make_shared<vardex::StringSink>();
    cmd->Command = "echo provisioned-as-$(id -un)";
    cmd->Stdout = out;
    if (auto err = comm->Start(cmd)) return err;
    // The output is complete only once the command has ended, so Wait has to come before Data.
    cmd->Wait();
    provisioned = out->Data();
    return nullptr;
  });
  auto [artifact, err] = Run(hook);
  ASSERT_EQ(err, nullptr) << vardex::ErrorText(err);
  EXPECT_EQ(artifact->BuilderId(), "lanternix.virtualbox");
  // The artifact lists the exported disk and description, not the VDI the machine ran on.
  EXPECT_EQ(artifact->Files(), (std::vector<std::string>{work_ / "out/vardex-disk1.vmdk", work_ / "out/vardex.ovf"}));
  EXPECT_NE(ReadFile(work_ / "out/vardex.ovf").find("<Adapter slot=\"0\""), std::string::npos);
  EXPECT_NE(provisioned.find("provisioned-as-vardex-test"), std::string::npos) << provisioned;
  EXPECT_EQ(ReadFile(standin_.GuestDir() + "/vbox_version"), "4.2.16");
  EXPECT_EQ(ReadFile(standin_.GuestDir() + "/additions_4.2.16.iso"), kAdditions);

  // The machine steps in order; setextradata three times.
  std::vector<std::string> subcommands = standin_.Subcommands();
  // These two are queries, not steps. Leaving them in would tie the expected list to how often the
  // build asks for the state.
  subcommands.erase(std::remove_if(subcommands.begin(), subcommands.end(),
                                   [](const std::string& s) { return s == "--version" || s == "showvminfo"; }),
                    subcommands.end());
  // One controlvm call for each scancode: two for <esc>, two for the letter a, and two for each of
  // the eight characters that HTTPIP expands to, 20 in all. <wait> adds none.
  std::vector<std::string> codes(2 + 2 + 8 * 2, "controlvm");
  std::vector<std::string> want = {"setextradata",  "setextradata", "setextradata", "createvm",   "modifyvm",
                                   "modifyvm",      "modifyvm",     "createhd",     "storagectl", "storageattach",
                                   "storageattach", "modifyvm",     "modifyvm",     "startvm"};
  want.insert(want.end(), codes.begin(), codes.end());
  // No controlvm poweroff comes between the codes and the export, because the shutdown command
  // already halted the machine.
  want.insert(want.end(), {"export", "storageattach", "unregistervm"});
  EXPECT_EQ(subcommands, want);
  EXPECT_EQ(standin_.Scancodes(),
            (std::vector<std::string>{"01", "81", "1e", "9e", "02", "82", "0b", "8b", "34", "b4",
                                      "0b", "8b", "34", "b4", "03", "83", "34", "b4", "03", "83"}));
  EXPECT_TRUE(standin_.Called({"modifyvm", "vardex", "--vram", "32"}));
  EXPECT_TRUE(standin_.Called({"createhd", "--filename", work_ / "out/vardex.vdi", "--size", "40000", "--format", "VDI",
                               "--variant", "Standard"}));
  EXPECT_TRUE(standin_.Called({"unregistervm", "vardex", "--delete"}));
  ExpectCleanedUp();

  EXPECT_TRUE(ui_->Has("say", "Connected via SSH!"));
  EXPECT_TRUE(ui_->Has("say", "Gracefully halting virtual machine..."));
  EXPECT_TRUE(ui_->Has("message", "Executing: modifyvm vardex --vram 32"));
  EXPECT_TRUE(ui_->Lines("error").empty()) << ui_->Lines("error")[0];
  std::string additions_url = site_.BaseURL() + "/virtualbox/4.2.16/VBoxGuestAdditions_4.2.16.iso";
  std::string iso_url = isos_.BaseURL() + "/install.iso";
  // The additions are finished and unlocked before the ISO is locked, so the build never holds
  // both entries at once.
  EXPECT_EQ(cache_->Events(), (std::vector<std::string>{"Lock " + additions_url, "Unlock " + additions_url,
                                                        "Lock " + iso_url, "Unlock " + iso_url}));

  // A second build takes both images from the cache: only the list is fetched again.
  std::filesystem::remove_all(work_ / "out");
  auto [again, err2] = Run(hook);
  ASSERT_EQ(err2, nullptr) << vardex::ErrorText(err2);
  // The request counts cover both builds: 1 means the second build did not download the image, and
  // 2 means one fetch of the list per build.
  EXPECT_EQ(isos_.Requests("/install.iso"), 1);
  EXPECT_EQ(site_.Requests("/virtualbox/4.2.16/VBoxGuestAdditions_4.2.16.iso"), 1);
  EXPECT_EQ(site_.Requests("/virtualbox/4.2.16/SHA256SUMS"), 2);
}

struct Injected {
  const char* rule;
  const char* error_prefix;
  // Decides whether unregistervm must have been called. A failing createvm leaves nothing to
  // unregister, while a failure in a later step does.
  bool machine_created;
  bool powered_off;  // controlvm poweroff was run
};

// GoogleTest finds this by name and prints the rule in failure messages instead of the raw bytes
// of the struct.
void PrintTo(const Injected& c, std::ostream* os) { *os << c.rule; }

class VirtualBoxFailureTest : public VirtualBoxRunTest, public ::testing::WithParamInterface<Injected> {};

TEST_P(VirtualBoxFailureTest, HaltsWithTheStepsMessageAndCleansUp) {
  const Injected& c = GetParam();
  standin_.FailOn(c.rule);
  // With no shutdown command the machine is stopped by controlvm poweroff. That is why the export
  // case, which fails after the shutdown, expects powered_off to be true.
  config_["shutdown_command"] = "";
  auto [artifact, err] = Run();
  ASSERT_NE(err, nullptr);
  // Cuts the rule at its first space: "storageattach hdd" gives "storageattach". For a rule
  // without a space, find returns npos and substr keeps the whole rule.
  std::string want = std::string(c.error_prefix) + "VBoxManage error: VBoxManage: error: injected failure of " +
                     std::string(c.rule).substr(0, std::string(c.rule).find(' '));
  EXPECT_EQ(err->Error(), want);
  EXPECT_EQ(artifact, nullptr);
  EXPECT_TRUE(ui_->Has("error", want));
  EXPECT_FALSE(std::filesystem::exists(work_ / "out")) << "output directory left after a halted build";
  EXPECT_EQ(standin_.Called({"unregistervm", "vardex", "--delete"}), c.machine_created);
  EXPECT_EQ(standin_.Called({"controlvm", "vardex", "poweroff"}), c.powered_off);
  ExpectCleanedUp();
}

// The cases follow the order of the build. powered_off turns true from the boot command on,
// because before startvm has succeeded there is no running machine to stop.
INSTANTIATE_TEST_SUITE_P(
    EachStep, VirtualBoxFailureTest,
    ::testing::Values(Injected{"setextradata", "Error configuring VirtualBox to suppress messages: ", false, false},
                      Injected{"createvm", "Error creating VM: ", false, false},
                      Injected{"modifyvm --memory", "Error creating VM: ", true, false},
                      Injected{"createhd", "Error creating hard drive: ", true, false},
                      Injected{"storagectl", "Error creating disk controller: ", true, false},
                      Injected{"storageattach hdd", "Error attaching hard drive: ", true, false},
                      Injected{"storageattach dvddrive", "Error attaching ISO: ", true, false},
                      Injected{"modifyvm --natpf1", "Error creating port forwarding rule: ", true, false},
                      Injected{"modifyvm --vram", "Error executing command: ", true, false},
                      Injected{"startvm", "Error starting VM: ", true, false},
                      Injected{"controlvm keyboardputscancode", "Error sending boot command: ", true, true},
                      Injected{"export", "Error exporting virtual machine: ", true, true}),
    [](const auto& info) { return vtest::TestName(info.param.rule); });

TEST_F(VirtualBoxRunTest, CancelDuringTheSSHWaitPowersOffAndRemovesEverything) {
  // The guest refuses this password, so the build stays in the SSH wait until it is cancelled.
  config_["ssh_password"] = "wrong-password";
  auto builder = std::make_shared<Builder>();
  std::promise<void> waiting;
  std::once_flag once;
  ui_->OnLine = [&](const std::string&, const std::string& text) {
    // A second set_value on the same promise would throw, so call_once protects against the line
    // being shown again.
    if (text == "Waiting for SSH to become available...") std::call_once(once, [&] { waiting.set_value(); });
  };
  // Declared after the objects its thread refers to. If the ASSERT below returns early, this
  // future is destroyed first, and its destructor waits for the build to end.
  auto run = std::async(std::launch::async, [&] { return Run(nullptr, builder); });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto started = std::chrono::steady_clock::now();
  builder->Cancel();
  // Four seconds is far below the 60 second SSH timeout, so Cancel cannot pass by simply letting
  // the wait run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // Joins the build thread, so the checks below see the state after cleanup.
  auto [artifact, err] = run.get();
  EXPECT_EQ(vardex::ErrorText(err), "Build was cancelled.");
  EXPECT_TRUE(standin_.Called({"controlvm", "vardex", "poweroff"}));
  EXPECT_TRUE(ui_->Has("say", "Deleting output directory..."));
  EXPECT_FALSE(std::filesystem::exists(work_ / "out"));
  ExpectCleanedUp();
}

TEST_F(VirtualBoxRunTest, SSHTimeoutHaltsWithoutStoringAnError) {
  config_["ssh_password"] = "wrong-password";
  config_["ssh_wait_timeout"] = "2s";
  auto [artifact, err] = Run();
  // The reason reaches the user as a UI error line, while the returned error is the general one
  // for a halted build.
  EXPECT_EQ(vardex::ErrorText(err), "Build was halted.");
  EXPECT_TRUE(ui_->Has("error", "Timeout waiting for SSH."));
  ExpectCleanedUp();
}

TEST_F(VirtualBoxRunTest, AFailingProvisionHookHaltsWithItsError) {
  auto hook =
      std::make_shared<FuncHook>([](const std::string&, auto, auto) { return vardex::MakeError("script failed"); });
  auto [artifact, err] = Run(hook);
  EXPECT_EQ(vardex::ErrorText(err), "script failed");
  // The hook's error is returned unchanged and is not shown through the UI, unlike a failing
  // VBoxManage step.
  EXPECT_TRUE(ui_->Lines("error").empty());
  EXPECT_FALSE(std::filesystem::exists(work_ / "out"));
  ExpectCleanedUp();
}

TEST_F(VirtualBoxRunTest, DownloadFailures) {
  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  std::string list = "/virtualbox/4.2.16/SHA256SUMS";
  // The cases share one fixture and run in this order, so changes carry over. The first three
  // break the checksum list, and the fourth has to publish it again to get as far as the ISO. The
  // last can leave the altered ISO in place, because the version is read before any download.
  const Case cases[] = {
      {[&] { site_.Set(list, "abc *VBoxGuestAdditions_4.2.17.iso\n"); },
       "The checksum for the file 'VBoxGuestAdditions_4.2.16.iso' could not be found."},
      {[&] { site_.Set(list, "nothing here", 404); }, "Error downloading: HTTP status 404 Not Found"},
      {[&] { site_.Set(list, "zz *VBoxGuestAdditions_4.2.16.iso\n"); }, "Couldn't decode checksum into bytes: zz"},
      {[&] {
         vtest::PublishGuestAdditions(site_, "4.2.16", kAdditions);
         isos_.Set("/install.iso", "tampered");
       },
       "Error downloading ISO: checksums didn't match expected: " + vtest::Md5Hex(kIso)},
      {[&] { standin_.FailOn("--version"); }, "Error reading version for guest additions download: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.arrange();
    auto [artifact, err] = Run();
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    // Both downloads come before createvm, so none of these failures may leave a machine.
    EXPECT_TRUE(standin_.Machines().empty());
  }
}

TEST_F(VirtualBoxRunTest, CancelledISODownloadIsAbortedBeforeTheCacheEntryIsUnlocked) {
  isos_.SetSlow("/install.iso");
  auto builder = std::make_shared<Builder>();
  std::string iso_url = isos_.BaseURL() + "/install.iso";
  // Starts as true so that the test also fails if the ISO's entry is never unlocked.
  bool partial_at_unlock = true;
  cache_->OnUnlock = [&](const std::string& key) {
    // Looks at the file at the moment of unlocking, since a check after the run could not tell
    // whether it was removed before or after the lock was released.
    if (key == iso_url) partial_at_unlock = std::filesystem::exists(cache_->PathOf(key));
  };
  auto run = std::async(std::launch::async, [&] { return Run(nullptr, builder); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Cancelling before the transfer has begun would not test an abort, so this waits up to 30
  // seconds for the slow response to be under way.
  while (!isos_.SlowActive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(isos_.SlowActive());
  builder->Cancel();
  auto [artifact, err] = run.get();
  EXPECT_EQ(vardex::ErrorText(err), "Build was cancelled.");
  EXPECT_TRUE(ui_->Has("say", "Interrupt received. Cancelling download..."));
  EXPECT_FALSE(partial_at_unlock) << "the aborted download's file was still there at unlock";
  EXPECT_TRUE(standin_.Machines().empty());
}

TEST_F(VirtualBoxRunTest, DebugModePausesAfterEachStep) {
  config_["vardex_debug"] = true;
  // The failure ends the build early, which gives a step that completed and a step that halted to
  // compare.
  standin_.FailOn("createvm");
  auto [artifact, err] = Run();
  EXPECT_NE(err, nullptr);
  auto asks = ui_->Lines("ask");
  ASSERT_GE(asks.size(), 2u);
  // The first question comes after the first step has run, with the text built by DebugPauseFn.
  EXPECT_EQ(asks[0], "Pausing after run of step 'stepDownloadGuestAdditions'. Press any key to continue.");
  EXPECT_TRUE(
      Contains(asks, "Pausing before cleanup of step 'stepDownloadGuestAdditions'. Press any key to continue."));
  // A step that halts the build gets no pause after its run, although the completed step still
  // pauses before its cleanup.
  EXPECT_FALSE(Contains(asks, "Pausing after run of step 'stepCreateVM'. Press any key to continue."));
}

}  // namespace
}  // namespace virtualbox
