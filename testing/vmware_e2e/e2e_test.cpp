// vardex build on examples/vmware.json through the real host and every
// plugin, with the stand-in Fusion tools (a real Xvnc as the machine's
// console, a real sshd as the guest) and an HTTP server for the ISO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/socket.h"
#include "testing/fusion/fusion.h"
#include "testing/sshd/sshd.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"
#include "testing/vboxmanage/standin.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using KeyEvents = std::vector<std::pair<uint32_t, bool>>;

const std::string kIso = std::string(200000, 'i') + "installer";

// The box's entry names and its metadata, read by python's tarfile.
std::string InspectBox(const fs::path& box) {
  return vtest::InspectBox(box, "print('metadata=' + read('metadata.json').strip())\n");
}

// The key events that typing text sends: Shift around upper case and the
// shifted punctuation, Enter for "<enter>".
KeyEvents Typed(const std::string& text) {
  const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
  KeyEvents out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 7, "<enter>") == 0) {
      out.insert(out.end(), {{0xFF0D, true}, {0xFF0D, false}});
      i += 6;
      continue;
    }
    char c = text[i];
    bool shift = std::isupper(static_cast<unsigned char>(c)) || shifted.find(c) != std::string::npos;
    if (shift) out.emplace_back(0xFFE1, true);
    out.insert(out.end(), {{static_cast<uint32_t>(c), true}, {static_cast<uint32_t>(c), false}});
    if (shift) out.emplace_back(0xFFE1, false);
  }
  return out;
}

class VMwareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::Built({"vardex", "build-command", "vmware-builder", "shell-provisioner", "box-post-processor"}));
    ASSERT_TRUE(fs::exists("/usr/bin/Xvnc")) << "Xvnc is missing: run scripts/install-deps";
    auto [password, err] = vtest::SshdUserPassword();
    ASSERT_EQ(err, nullptr) << vardex::ErrorText(err) << " (run scripts/install-deps as root)";
    isos_.Set("/debian.iso", kIso);

    template_ = vtest::ReadJson(fs::path(VARDEX_SOURCE_DIR) / "examples/vmware.json");
    auto& b = template_["builders"][0];
    b["iso_url"] = isos_.BaseURL() + "/debian.iso";
    b["iso_md5"] = vtest::Md5Hex(kIso);
    b["ssh_username"] = vtest::kSshdUser;
    b["ssh_password"] = password;
    b["shutdown_command"] = "touch " + standin_.HaltMarker();
    b["boot_wait"] = "0s";
    b["disk_size"] = 16;  // a 40 GB sparse disk takes minutes to compress
    b["http_directory"] = http_.path();
    // Parallel tests: the answer file's name and the ports are this test's own.
    answer_ = "answer-" + std::to_string(::getpid()) + ".cfg";
    http_.File(answer_, "d-i stand-in answer " + std::to_string(::getpid()) + "\n");
    b["boot_command"] = {"<esc><wait>", "install url=http://{{ .HTTPIP }}:{{ .HTTPPort }}/" + answer_ + "<enter>"};
    uint16_t ssh_port = vtest::PortForLater();
    b["ssh_port"] = ssh_port;
    standin_.SetGuestSSHPort(ssh_port);
    unsigned spread = static_cast<unsigned>(::getpid() % 100) * 50;
    b["vnc_port_min"] = 30000 + spread;
    b["vnc_port_max"] = 30050 + spread;
    b["http_port_min"] = 35000 + spread;
    b["http_port_max"] = 35050 + spread;
    template_["provisioners"] = {{{"type", "shell"},
                                  {"remote_path", standin_.Dir() + "/guest/script.sh"},
                                  {"inline", {"cat " + standin_.Dir() + "/guest/" + answer_}}}};
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "stand-in calls:\n";
      for (const auto& call : standin_.Calls()) std::cerr << nlohmann::json(call).dump() << "\n";
    }
  }

  std::unique_ptr<vtest::Child> Start(const std::vector<std::string>& extra_env = {}) {
    std::ofstream(work_ / "template.json") << template_.dump(2);
    std::vector<std::string> env = standin_.Environment();
    env.push_back("VARDEX_CACHE_DIR=" + (work_ / "cache").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return vtest::StartHost(work_.string(), {"build", "template.json"}, env);
  }

  // As the builder names it: the output directory joined with the name.
  std::string Vmx() { return "output-vmware/vardex.vmx"; }

  // Nothing of the run is left: no process, no running machine.
  void ExpectNothingLeft() {
    EXPECT_TRUE(vtest::NoProcessLeft(standin_.Dir(), 20s));
    EXPECT_TRUE(standin_.Running().empty());
    EXPECT_FALSE(standin_.StopAll()) << "a machine was left running";
  }

  void ExpectCancelledAndCleanedUp(vtest::Child& host) {
    ASSERT_EQ(host.Code(), 1) << host.Stdout() << host.Stderr();
    std::string out = host.Stdout();
    EXPECT_NE(out.find("Build was cancelled."), std::string::npos) << out;
    EXPECT_TRUE(standin_.Called({"vmrun", "-T", "fusion", "stop", Vmx(), "hard"}));
    EXPECT_FALSE(fs::exists(work_ / "output-vmware"));
    EXPECT_FALSE(fs::exists(work_ / "debian-vmware.box"));
    ExpectNothingLeft();
  }

  vtest::FusionStandIn standin_;
  vtest::FileSite isos_{false};
  vtest::TempDir http_{"vmware-http"};
  std::string answer_;
  vtest::TempDir tmp_{"vmware-e2e"};
  fs::path work_ = tmp_.path();
  nlohmann::json template_;
};

TEST_F(VMwareEndToEnd, BuildsTheExampleIntoABox) {
  vtest::TimedBuilder timed(work_, "vmware", "vmware-builder");
  auto host = Start({timed.Setting()});
  ASSERT_EQ(host->Code(), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();

  // The answer file came from the builder's file server, through the boot
  // command, and the provisioner printed it, prefixed with the build name.
  // A script's last line may still be pending when its exit arrives; it is
  // then shown as read, with the pty's carriage return.
  std::string answer_line = "    vmware: d-i stand-in answer " + std::to_string(::getpid());
  EXPECT_TRUE(out.find(answer_line + "\n") != std::string::npos || out.find(answer_line + "\r\n") != std::string::npos)
      << "want " << answer_line << " in\n"
      << out;
  EXPECT_NE(out.find("==> vmware: Connected via SSH!"), std::string::npos) << out;

  // The typed boot command, key by key, Shift included.
  std::string url = "http://127.0.0.1:";
  auto events = standin_.KeyEvents();
  KeyEvents want = {{0xFF1B, true}, {0xFF1B, false}};
  ASSERT_GE(events.size(), want.size());
  // The port is the file server's; read it back from the events' text.
  std::string typed;
  for (size_t i = 2; i < events.size(); ++i) {
    if (events[i].second && events[i].first < 0x80) typed += static_cast<char>(events[i].first);
  }
  auto port_at = typed.find(url);
  ASSERT_NE(port_at, std::string::npos) << typed;
  std::string port = typed.substr(port_at + url.size(), typed.find('/', port_at + url.size()) - port_at - url.size());
  KeyEvents rest = Typed("install url=http://127.0.0.1:" + port + "/" + answer_ + "<enter>");
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(events, want);

  // The output directory holds the machine files only.
  std::vector<std::string> outputs;
  ASSERT_TRUE(fs::exists(work_ / "output-vmware")) << out << host->Stderr();
  for (const auto& e : fs::directory_iterator(work_ / "output-vmware")) outputs.push_back(e.path().filename());
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"disk.vmdk", "vardex.vmx"}));

  // A real box: python's tarfile reads it.
  fs::path box = work_ / "debian-vmware.box";
  ASSERT_TRUE(fs::exists(box)) << out;
  std::string report = InspectBox(box);
  EXPECT_NE(report.find("entries=disk.vmdk,metadata.json,vardex.vmx\n"), std::string::npos) << report;
  EXPECT_NE(report.find("metadata={\"provider\":\"vmware\"}\n"), std::string::npos) << report;
  ExpectNothingLeft();
  timed.Report();
}

TEST_F(VMwareEndToEnd, InterruptDuringTheSSHWaitCancelsAndCleansUp) {
  // Never Enter: the guest never boots, so the wait goes on.
  template_["builders"][0]["boot_command"] = {"<esc>"};
  auto host = Start();
  ASSERT_TRUE(host->WaitForOutput("Waiting for SSH to become available...")) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  ExpectCancelledAndCleanedUp(*host);
  EXPECT_EQ(host->Stdout().find("Connected via SSH!"), std::string::npos);
}

TEST_F(VMwareEndToEnd, InterruptDuringProvisioningLetsItFinishThenCleansUp) {
  template_["provisioners"][0]["inline"] = {"echo provisioning-started", "sleep 2", "echo provisioning-done"};
  auto host = Start();
  ASSERT_TRUE(host->WaitForOutput("vmware: provisioning-started", 60s)) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  ExpectCancelledAndCleanedUp(*host);
  EXPECT_NE(host->Stdout().find("vmware: provisioning-done"), std::string::npos) << host->Stdout();
  EXPECT_EQ(host->Stdout().find("Gracefully halting"), std::string::npos);
}

TEST_F(VMwareEndToEnd, ABootCommandThatIsNoTemplateHaltsTheBuild) {
  template_["builders"][0]["boot_command"] = {"<esc>", "{{ .HTTPIP"};
  auto host = Start();
  ASSERT_NE(host->Code(), -1) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find("Error preparing boot command: template: boot:1: "), std::string::npos) << out;
  EXPECT_NE(out.find("Stopping virtual machine..."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(work_ / "output-vmware"));
  // The first entry was typed; the plugin lived on to clean up.
  EXPECT_EQ(standin_.KeyEvents(), (KeyEvents{{0xFF1B, true}, {0xFF1B, false}}));
  ExpectNothingLeft();
}

struct Injection {
  const char* name;
  const char* rule;
  const char* message;
  bool started;  // the machine was started, so its clean-up stops it
};

void PrintTo(const Injection& c, std::ostream* os) { *os << c.rule; }

class VMwareInjectedFailure : public VMwareEndToEnd, public ::testing::WithParamInterface<Injection> {};

TEST_P(VMwareInjectedFailure, HaltsTheBuildWithThatStepsMessageAndCleansUp) {
  const Injection& c = GetParam();
  standin_.FailOn(c.rule);
  if (std::string(c.rule) == "vmrun stop") template_["builders"][0]["shutdown_command"] = "";
  auto host = Start();
  // The build's error ends the host either way; its exit code is the build command's.
  ASSERT_NE(host->Code(), -1) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  EXPECT_NE(out.find("Deleting output directory..."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(work_ / "output-vmware"));
  if (c.started) {
    EXPECT_NE(out.find("Stopping virtual machine..."), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("Stopping virtual machine..."), std::string::npos) << out;
  }
  // A failed hard stop leaves the machine to the stand-in's own power-off.
  if (std::string(c.rule) == "vmrun stop") standin_.StopAll();
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    EachTool, VMwareInjectedFailure,
    ::testing::Values(Injection{"disk", "vmware-vdiskmanager", "Error creating disk: exit status 1", false},
                      Injection{"start", "vmrun start", "Error starting VM: exit status 1", false},
                      Injection{"ifconfig", "ifconfig", "Error detecting host IP: exit status 1", true},
                      Injection{"stop", "vmrun stop", "Error stopping VM: exit status 1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
