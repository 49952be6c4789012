// vardex build on examples/virtualbox.json through the real host and every
// plugin, with the stand-in VBoxManage, a real sshd as the guest, an HTTPS
// download site for the guest additions and an HTTP server for the ISO.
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
#include "testing/sshd/sshd.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"
#include "testing/vboxmanage/standin.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kIso = std::string(200000, 'i') + "installer";
const std::string kAdditions = std::string(50000, 'g') + "guest additions";

// A python3 check of the box: entry names, metadata, Drifterfile and OVF.
std::string InspectBox(const fs::path& box) {
  return vtest::InspectBox(
      box,
      "print('provider=' + json.loads(read('metadata.json'))['provider'])\n"
      "print('mac_line=' + [l for l in read('Drifterfile').splitlines() if 'base_mac' in l][0].strip())\n"
      "print('ovf_adapter=' + str('<Adapter slot=\"0\"' in read('vardex.ovf')))\n"
      "print('disk_bytes=' + str(len(read('vardex-disk1.vmdk'))))\n");
}

class VBoxEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        vtest::Built({"vardex", "build-command", "virtualbox-builder", "shell-provisioner", "box-post-processor"}));
    auto [password, err] = vtest::SshdUserPassword();
    ASSERT_EQ(err, nullptr) << vardex::ErrorText(err) << " (run scripts/install-deps as root)";
    vtest::PublishGuestAdditions(site_, "4.2.16", kAdditions);
    isos_.Set("/debian.iso", kIso);

    template_ = vtest::ReadJson(fs::path(VARDEX_SOURCE_DIR) / "examples/virtualbox.json");
    // The stand-ins in place of the real ISO, guest and power switch.
    auto& b = template_["builders"][0];
    // Credentials everywhere one can be given; no line of a run may show one.
    std::string base = isos_.BaseURL();
    b["iso_url"] = base.insert(base.find("://") + 3, "isouser:" + kUrlPassword + "@") + "/debian.iso";
    b["iso_md5"] = vtest::Md5Hex(kIso);
    b["ssh_username"] = vtest::kSshdUser;
    b["ssh_password"] = password;
    b["shutdown_command"] = "echo " + password + " >/dev/null; touch " + standin_.HaltMarker();
    secrets_ = {password, kUrlPassword, kEnvValue};
    unsigned low = static_cast<unsigned>(vtest::SpreadStart(26000, 3000, 1));
    b["ssh_host_port_min"] = low;
    b["ssh_host_port_max"] = low + 3000;
    for (auto& p : template_["provisioners"]) {
      // Parallel builds share the guest user; each uploads its own script.
      p["remote_path"] = standin_.GuestDir() + "/script.sh";
      p["environment_vars"] = {"VARDEX_E2E_SECRET=" + kEnvValue};
      if (p.contains("script")) p["script"] = (fs::path(VARDEX_SOURCE_DIR) / p["script"].get<std::string>()).string();
    }
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "stand-in calls:\n" << vtest::ReadFile(standin_.Dir() + "/calls.log");
    if (home_) {
      EXPECT_EQ(home_->Clean(), std::vector<std::string>{}) << "left in the guest's home " << home_->path();
      home_.reset();
    }
  }

  // For a run that uploads the guest additions: the guest's home, which
  // holds them and the version file until the test ends.
  std::string GuestHome() {
    home_ = std::make_unique<vtest::GuestHome>(std::vector<std::string>{".vbox_version", "VBoxGuestAdditions.iso"});
    return home_->path();
  }

  std::unique_ptr<vtest::Child> Start(const std::vector<std::string>& extra_env = {}) {
    std::ofstream(work_ / "template.json") << template_.dump(2);
    std::vector<std::string> env = {
        "VARDEX_VIRTUALBOX_DOWNLOAD_URL=" + site_.BaseURL(),
        "SSL_CERT_FILE=" + site_.CAFile(),
        "VARDEX_CACHE_DIR=" + (work_ / "cache").string(),
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto host = vtest::StartHost(work_.string(), {"build", "template.json"}, env);
    host->Forbid(secrets_);
    return host;
  }

  // Nothing of the run is left: no process, no machine, no sshd.
  void ExpectNothingLeft() {
    EXPECT_TRUE(vtest::NoProcessLeft(standin_.Dir()));
    EXPECT_TRUE(standin_.Machines().empty());
    EXPECT_FALSE(standin_.StopAll()) << "the guest's sshd was left running";
  }

  void ExpectCancelledAndCleanedUp(vtest::Child& host) {
    ASSERT_EQ(host.Code(), 1) << host.Stdout() << host.Stderr();
    std::string out = host.Stdout();
    EXPECT_NE(out.find("Build was cancelled."), std::string::npos) << out;
    EXPECT_TRUE(standin_.Called({"controlvm", "vardex", "poweroff"}));
    EXPECT_TRUE(standin_.Called({"unregistervm", "vardex", "--delete"}));
    EXPECT_FALSE(fs::exists(work_ / "output-virtualbox"));
    EXPECT_FALSE(fs::exists(work_ / "debian-virtualbox.box"));
    ExpectNothingLeft();
  }

  vtest::VBoxStandIn standin_;
  vtest::FileSite site_{true};
  vtest::FileSite isos_{false};
  std::unique_ptr<vtest::GuestHome> home_;
  vtest::TempDir tmp_{"vbox-e2e"};
  fs::path work_ = tmp_.path();
  nlohmann::json template_;
  std::vector<std::string> secrets_;
  static inline const std::string kUrlPassword = "IsoPw-5307x";
  static inline const std::string kEnvValue = "EnvVal-8812q";
};

TEST_F(VBoxEndToEnd, BuildsTheExampleIntoABox) {
  // The password typed key by key, too (one VBoxManage run per code, so
  // only here).
  template_["builders"][0]["boot_command"].push_back(
      "passwd " + template_["builders"][0]["ssh_password"].get<std::string>() + "<enter>");
  std::string home = GuestHome();
  ASSERT_FALSE(home.empty()) << "no lock on the home of " << vtest::kSshdUser;
  vtest::TimedBuilder timed(work_, "virtualbox", "virtualbox-builder");
  auto host = Start({timed.Setting()});
  ASSERT_EQ(host->Code(), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();

  // The provisioners' output, prefixed with the build name.
  EXPECT_NE(out.find("    virtualbox: Linux\n"), std::string::npos) << out;
  // A script's last line may still be pending when its exit arrives; it is
  // then shown as read, with the pty's carriage return.
  EXPECT_TRUE(out.find("    virtualbox: provisioned by vardex-test\n") != std::string::npos ||
              out.find("    virtualbox: provisioned by vardex-test\r\n") != std::string::npos)
      << out;
  EXPECT_NE(out.find("    virtualbox: VirtualBox 4.2.16\n"), std::string::npos) << out;
  EXPECT_NE(out.find("==> virtualbox: Connected via SSH!"), std::string::npos) << out;

  // The guest's home holds the version file and the guest additions.
  EXPECT_EQ(vtest::ReadFile(fs::path(home) / ".vbox_version"), "4.2.16");
  EXPECT_EQ(vtest::ReadFile(fs::path(home) / "VBoxGuestAdditions.iso"), kAdditions);

  // The output directory holds the export only.
  std::vector<std::string> outputs;
  ASSERT_TRUE(fs::exists(work_ / "output-virtualbox")) << out << host->Stderr();
  for (const auto& e : fs::directory_iterator(work_ / "output-virtualbox")) outputs.push_back(e.path().filename());
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"vardex-disk1.vmdk", "vardex.ovf"}));

  // A real box: tar lists it, python's tarfile reads every part.
  fs::path box = work_ / "debian-virtualbox.box";
  ASSERT_TRUE(fs::exists(box)) << out;
  base::ProcessSpec tar;
  tar.path = "tar";
  tar.args = {"-tzf", box.string()};
  auto [listing, terr] = base::Run(tar);
  ASSERT_EQ(terr, nullptr);
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  for (const char* entry : {"metadata.json", "Drifterfile", "vardex.ovf", "vardex-disk1.vmdk"}) {
    EXPECT_NE(listing.out.find(entry), std::string::npos) << listing.out;
  }
  std::string report = InspectBox(box);
  EXPECT_NE(report.find("entries=Drifterfile,metadata.json,vardex-disk1.vmdk,vardex.ovf\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("provider=virtualbox\n"), std::string::npos) << report;
  EXPECT_NE(report.find("mac_line=config.vm.base_mac = \"080027"), std::string::npos) << report;
  EXPECT_NE(report.find("ovf_adapter=True\n"), std::string::npos) << report;
  EXPECT_NE(out.find("debian-virtualbox.box"), std::string::npos) << out;
  ExpectNothingLeft();
  timed.Report();
}

TEST_F(VBoxEndToEnd, InterruptDuringTheSSHWaitCancelsAndCleansUp) {
  template_["builders"][0]["boot_wait"] = "0s";
  auto host = Start();
  ASSERT_TRUE(host->WaitForOutput("Waiting for SSH to become available...")) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  ExpectCancelledAndCleanedUp(*host);
  EXPECT_EQ(host->Stdout().find("Connected via SSH!"), std::string::npos);
}

TEST_F(VBoxEndToEnd, KillOfTheHostCancelsAndCleansUpLikeAnInterrupt) {
  template_["builders"][0]["boot_wait"] = "0s";
  auto host = Start();
  ASSERT_TRUE(host->WaitForOutput("Waiting for SSH to become available...")) << host->Stdout() << host->Stderr();
  host->Signal(SIGTERM);
  ExpectCancelledAndCleanedUp(*host);
}

TEST_F(VBoxEndToEnd, InterruptDuringProvisioningLetsItFinishThenCleansUp) {
  template_["builders"][0]["boot_wait"] = "0s";
  template_["provisioners"] = {{{"type", "shell"},
                                {"remote_path", standin_.GuestDir() + "/script.sh"},
                                {"environment_vars", {"VARDEX_E2E_SECRET=" + kEnvValue}},
                                {"inline", {"echo provisioning-started", "sleep 2", "echo provisioning-done"}}},
                               {{"type", "shell"},
                                {"remote_path", standin_.GuestDir() + "/second.sh"},
                                {"inline", {"echo second-provisioner-ran"}}}};
  ASSERT_FALSE(GuestHome().empty()) << "no lock on the home of " << vtest::kSshdUser;
  auto host = Start();
  ASSERT_TRUE(host->WaitForOutput("virtualbox: provisioning-started", 30s)) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  ExpectCancelledAndCleanedUp(*host);
  EXPECT_NE(host->Stdout().find("virtualbox: provisioning-done"), std::string::npos) << host->Stdout();
  // The one under way finished; the next one never started.
  EXPECT_EQ(host->Stdout().find("second-provisioner-ran"), std::string::npos) << host->Stdout();
  EXPECT_EQ(host->Stdout().find("Gracefully halting"), std::string::npos);
}

// Ctrl-C while VBoxManage attaches the ISO reaches vardex alone: the call
// finishes, and the build cancels and cleans up in order.
TEST_F(VBoxEndToEnd, InterruptDuringAVBoxManageCallCancelsInOrder) {
  vtest::TempDir wrap{"vbox-slow"};
  const std::string mark = wrap / "attaching";
  // A shell in front of the stand-in, which an interrupt to its group ends.
  wrap.Program("VBoxManage", "#!/bin/sh\ncase \"$*\" in *dvddrive*) : >'" + mark +
                                 "'; sleep 2;; esac\nexec '" + vtest::VBoxStandInProgramDir() + "/VBoxManage' \"$@\"\n");
  auto host = Start({"PATH=" + wrap.path() + ":" + std::getenv("PATH")});
  ASSERT_TRUE(vtest::Eventually([&] { return fs::exists(mark); }, 60s)) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find("Build was cancelled."), std::string::npos) << out;
  EXPECT_EQ(out.find("Error attaching ISO"), std::string::npos) << out;
  EXPECT_TRUE(standin_.Called({"unregistervm", "vardex", "--delete"}));
  EXPECT_FALSE(fs::exists(work_ / "output-virtualbox"));
  ExpectNothingLeft();
}

TEST_F(VBoxEndToEnd, AnInjectedFailureHaltsTheBuildWithThatStepsMessage) {
  standin_.FailOn("createhd");
  auto host = Start();
  // A failed build is a failure to the caller of vardex too.
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find("Error creating hard drive: VBoxManage error: VBoxManage: error: injected failure of createhd"),
            std::string::npos)
      << out;
  EXPECT_TRUE(standin_.Called({"unregistervm", "vardex", "--delete"}));
  EXPECT_FALSE(fs::exists(work_ / "output-virtualbox"));
  ExpectNothingLeft();
}

// The logger masks the configured password in every line, so the example's
// placeholder must be no text that lines carry anyway (it once equalled the
// default machine name, which then vanished from the log).
TEST(VirtualBoxExample, PlaceholderPasswordAppearsNowhereElse) {
  nlohmann::json tpl = vtest::ReadJson(fs::path(VARDEX_SOURCE_DIR) / "examples/virtualbox.json");
  std::string password = tpl["builders"][0]["ssh_password"];
  ASSERT_GE(password.size(), 6u);  // long enough to be masked at all
  // The builder's defaults and names that its log lines carry.
  std::vector<std::string> texts = {
      "vardex",        "virtualbox", "VBoxGuestAdditions.iso",
      ".vbox_version", "Other",      vtest::ReadFile(fs::path(VARDEX_SOURCE_DIR) / "examples/virtualbox-provision.sh")};
  std::function<void(const nlohmann::json&, const std::string&)> collect = [&](const nlohmann::json& v,
                                                                               const std::string& key) {
    if (v.is_string() && key != "ssh_password" && key != "shutdown_command") texts.push_back(v);
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) {
        texts.push_back(it.key());
        collect(it.value(), it.key());
      }
    if (v.is_array())
      for (const auto& e : v) collect(e, key);
  };
  collect(tpl, "");
  for (const auto& text : texts) EXPECT_EQ(text.find(password), std::string::npos) << text;
  // The shutdown command uses the same placeholder.
  EXPECT_NE(tpl["builders"][0]["shutdown_command"].get<std::string>().find(password), std::string::npos);
}

}  // namespace
