// vardex build on examples/all.json through the real host and every plugin:
// the VirtualBox, VMware, Amazon EBS and DigitalOcean builds at once, each
// against its stand-ins (vardex-test-standins), every guest a real sshd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/util/e2e.h"
#include "testing/util/util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kBuilds = {"virtualbox", "vmware", "amazon-ebs", "digitalocean"};

// Whether the output has this line. Guest lines shown after the script's
// exit keep their own line end, "\r\n" under a pty.
bool HasLine(const std::string& out, const std::string& line) {
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    bool starts = at == 0 || out[at - 1] == '\n';
    size_t end = at + line.size();
    if (starts && (end == out.size() || out[end] == '\n' || out.compare(end, 2, "\r\n") == 0)) return true;
  }
  return false;
}

class AllFourEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::Built({"vardex", "build-command", "shell-provisioner", "virtualbox-builder", "vmware-builder",
                              "amazon-ebs-builder", "digitalocean-builder", "vardex-test-standins"}));
    // The guests' user reaches the gate file.
    fs::permissions(work_.path(), fs::perms(0755));
    base::ProcessSpec launch;
    launch.path = vtest::BinPath("vardex-test-standins");
    launch.args = {(fs::path(VARDEX_SOURCE_DIR) / "examples/all.json").string(), work_ / "template.json"};
    // Relative paths of the template are the source tree's.
    launch.dir = VARDEX_SOURCE_DIR;
    standins_ = std::make_unique<vtest::Child>(launch, true);
    ASSERT_TRUE(standins_->WaitForOutput("ready\n", 60s))
        << standins_->Stdout() << standins_->Stderr() << " (run scripts/install-deps as root)";
    settings_ = vtest::Settings(standins_->Stdout());
    template_ = vtest::ReadJson(work_ / "template.json");
    for (auto& b : template_["builders"]) {
      if (b.contains("boot_wait")) b["boot_wait"] = "0s";
    }
  }

  void TearDown() override {
    if (standins_) vtest::Quit(*standins_, 60s);
  }

  // Each build's provisioner says it started, then waits for the gate file
  // (at most a minute) before it runs the example's commands.
  void GateProvisioners() {
    auto& inline_cmds = template_["provisioners"][0]["inline"];
    json gated = {"echo provisioning-started",
                  "i=0; while [ ! -e " + gate_ + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done"};
    for (const auto& c : inline_cmds) gated.push_back(c);
    inline_cmds = gated;
  }

  bool WaitForAllStarted(vtest::Child& host) {
    for (const auto& name : kBuilds) {
      if (!vtest::Eventually([&] { return HasLine(host.Stdout(), "    " + name + ": provisioning-started"); }, 120s))
        return false;
    }
    return true;
  }

  void OpenGate() { std::ofstream(gate_) << "open\n"; }

  std::unique_ptr<vtest::Child> StartBuild(const std::vector<std::string>& args) {
    std::ofstream(work_ / "template.json") << template_.dump(2);
    // Its own temporary directory, to see what a run leaves there.
    fs::create_directories(tmp_);
    std::vector<std::string> extra = {marker_, "VARDEX_CACHE_DIR=" + (work_ / "cache"), "TMPDIR=" + tmp_};
    for (const char* name :
         {"PATH", "VBOXMANAGE_STANDIN_DIR", "VBOXMANAGE_STANDIN_SSHD", "FUSION_STANDIN_DIR", "FUSION_STANDIN_SSHD",
          "VARDEX_FUSION_APP_PATH", "VARDEX_FUSION_LEASE_DIR", "VARDEX_VIRTUALBOX_DOWNLOAD_URL", "VARDEX_EC2_ENDPOINT",
          "VARDEX_DIGITALOCEAN_BASE_URL", "SSL_CERT_FILE"}) {
      if (settings_.count(name)) extra.push_back(std::string(name) + "=" + settings_[name]);
    }
    base::ProcessSpec launch;
    launch.path = vtest::BinPath("vardex");
    launch.args = {"build"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.args.push_back("template.json");
    launch.dir = work_.path();
    launch.env = vtest::HostEnvironment(extra);
    return std::make_unique<vtest::Child>(launch, false);
  }

  json Inventory() { return vtest::Inventory(*standins_); }

  // No machine registered or running and no temporary cloud resource.
  static bool NothingAtTheStandIns(const json& inv) {
    const auto& aws = inv["amazon-ebs"];
    bool clean = inv["virtualbox"]["machines"].empty() && inv["vmware"]["running"].empty() &&
                 aws["key_pairs"].empty() && aws["groups"].empty();
    for (const auto& i : aws["instances"]) clean = clean && i["state"] == "terminated";
    for (const auto& a : inv["digitalocean"]["alive"]) clean = clean && a.get<std::string>().rfind("image ", 0) == 0;
    return clean;
  }

  // After SIGKILL to the host: within the clean-up's own limits nothing of
  // the run is left at any stand-in, no process, no output directory, no
  // temporary file in the cache or TMPDIR.
  void ExpectNothingLeftAfterTheKill() {
    EXPECT_TRUE(vtest::Eventually([&] { return NothingAtTheStandIns(Inventory()); }, 120s, 500ms))
        << Inventory().dump();
    ExpectNothingLeft(Inventory());
    EXPECT_FALSE(fs::exists(work_ / "output-virtualbox"));
    EXPECT_FALSE(fs::exists(work_ / "output-vmware"));
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>{});
    for (const auto& name : Entries(work_ / "cache")) EXPECT_NE(name[0], '.') << name;
  }

  // No machine registered or running, no temporary cloud resource, and no
  // process of the run (host, plugins, tools, guests) left.
  void ExpectNothingLeft(const json& inv) {
    EXPECT_TRUE(inv["virtualbox"]["machines"].empty()) << inv.dump();
    EXPECT_TRUE(inv["vmware"]["running"].empty()) << inv.dump();
    const auto& aws = inv["amazon-ebs"];
    EXPECT_TRUE(aws["key_pairs"].empty()) << inv.dump();
    EXPECT_TRUE(aws["groups"].empty()) << inv.dump();
    for (const auto& i : aws["instances"]) EXPECT_EQ(i["state"], "terminated") << inv.dump();
    for (const auto& a : inv["digitalocean"]["alive"]) {
      EXPECT_EQ(a.get<std::string>().rfind("image ", 0), 0u) << inv.dump();
    }
    EXPECT_TRUE(vtest::NoProcessLeft(marker_));
  }

  std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  vtest::TempDir work_{"all-e2e"};
  std::string marker_ = "VARDEX_ALL_E2E_MARKER=" + work_.path();
  std::string gate_ = work_ / "gate";
  std::string tmp_ = work_ / "tmp";
  std::unique_ptr<vtest::Child> standins_;
  std::map<std::string, std::string> settings_;
  json template_;
};

TEST_F(AllFourEndToEnd, BuildsTheFourArtifactsInParallel) {
  GateProvisioners();
  auto host = StartBuild({});
  // Every build is inside its provisioner at the same time.
  ASSERT_TRUE(WaitForAllStarted(*host)) << host->Stdout() << host->Stderr();
  EXPECT_EQ(host->Stdout().find(": Linux"), std::string::npos) << host->Stdout();
  OpenGate();
  ASSERT_EQ(host->Code(240s), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();

  for (const auto& name : kBuilds) {
    EXPECT_TRUE(HasLine(out, "    " + name + ": Linux")) << name << "\n" << out;
    EXPECT_TRUE(HasLine(out, "    " + name + ": provisioned by vardex-test")) << name << "\n" << out;
    EXPECT_NE(out.find("Build '" + name + "' finished."), std::string::npos) << name << "\n" << out;
  }
  // The lines of the builds interleave: between the first build's first
  // line and its last come lines of every other build.
  size_t first = out.find("==> virtualbox: "), last = out.rfind("==> virtualbox: ");
  ASSERT_NE(first, std::string::npos) << out;
  std::string middle = out.substr(first, last - first);
  for (const auto& name : kBuilds)
    EXPECT_NE(middle.find("==> " + name + ": "), std::string::npos) << name << "\n" << out;

  json inv = Inventory();
  // The two machines' files, in their output directories.
  EXPECT_FALSE(Entries(work_ / "output-virtualbox").empty()) << out;
  EXPECT_FALSE(Entries(work_ / "output-vmware").empty()) << out;
  // The image, in the EC2 stand-in.
  ASSERT_EQ(inv["amazon-ebs"]["images"].size(), 1u) << inv.dump();
  const auto& ami = inv["amazon-ebs"]["images"][0];
  EXPECT_EQ(ami["state"], "available") << inv.dump();
  // The snapshot, in the DigitalOcean stand-in.
  ASSERT_EQ(inv["digitalocean"]["snapshots"].size(), 1u) << inv.dump();
  const auto& snapshot = inv["digitalocean"]["snapshots"][0];

  // The build command lists every artifact.
  auto listing = out.find("==> Builds finished. The artifacts of successful builds are:");
  ASSERT_NE(listing, std::string::npos) << out;
  std::string artifacts = out.substr(listing);
  EXPECT_NE(artifacts.find("--> virtualbox: VM files in directory: output-virtualbox"), std::string::npos) << artifacts;
  EXPECT_NE(artifacts.find("--> vmware: "), std::string::npos) << artifacts;
  EXPECT_NE(artifacts.find("output-vmware"), std::string::npos) << artifacts;
  EXPECT_NE(artifacts.find("--> amazon-ebs: "), std::string::npos) << artifacts;
  EXPECT_NE(artifacts.find("us-east-1: " + ami["id"].get<std::string>()), std::string::npos) << artifacts;
  EXPECT_NE(artifacts.find("--> digitalocean: "), std::string::npos) << artifacts;
  EXPECT_NE(artifacts.find(snapshot["name"].get<std::string>()), std::string::npos) << artifacts;
  ExpectNothingLeft(inv);
}

TEST_F(AllFourEndToEnd, OnlyRunsTheNamedBuilds) {
  auto host = StartBuild({"-only=vmware,amazon-ebs"});
  ASSERT_EQ(host->Code(240s), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  for (const char* name : {"vmware", "amazon-ebs"}) {
    EXPECT_TRUE(HasLine(out, "    " + std::string(name) + ": provisioned by vardex-test")) << out;
    EXPECT_NE(out.find("--> " + std::string(name) + ": "), std::string::npos) << out;
  }
  for (const char* name : {"virtualbox", "digitalocean"}) {
    EXPECT_EQ(out.find(std::string(name) + ":"), std::string::npos) << name << "\n" << out;
  }
  json inv = Inventory();
  EXPECT_EQ(inv["amazon-ebs"]["images"].size(), 1u) << inv.dump();
  EXPECT_FALSE(Entries(work_ / "output-vmware").empty());
  // The other two never reached their tools or API.
  EXPECT_EQ(inv["virtualbox"]["calls"], 0) << inv.dump();
  EXPECT_EQ(inv["digitalocean"]["requests"], 0) << inv.dump();
  EXPECT_FALSE(fs::exists(work_ / "output-virtualbox"));
  ExpectNothingLeft(inv);
}

TEST_F(AllFourEndToEnd, InterruptCancelsAllFourAndEachCleansUp) {
  GateProvisioners();
  auto host = StartBuild({});
  ASSERT_TRUE(WaitForAllStarted(*host)) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  // Every build is told to stop; the provisioners under way finish, then
  // each build cleans up.
  for (const auto& name : kBuilds) {
    ASSERT_TRUE(
        vtest::Eventually([&] { return host->Stderr().find("Stopping build: " + name) != std::string::npos; }, 10s))
        << name << "\n"
        << host->Stderr();
  }
  OpenGate();
  ASSERT_EQ(host->Code(240s), 1) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find("Cleanly cancelled builds after being interrupted."), std::string::npos) << out;
  // The machine builders report the cancel as their error; the cloud ones
  // end without an artifact.
  const std::map<std::string, std::string> ends = {
      {"virtualbox", "Build 'virtualbox' errored: Build was cancelled."},
      {"vmware", "Build 'vmware' errored: Build was cancelled."},
      {"amazon-ebs", "Build 'amazon-ebs' finished."},
      {"digitalocean", "Build 'digitalocean' finished."},
  };
  for (const auto& [name, end] : ends) {
    EXPECT_NE(out.find(end), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find("--> " + name + ": "), std::string::npos) << name << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(work_ / "output-virtualbox"));
  EXPECT_FALSE(fs::exists(work_ / "output-vmware"));
  json inv = Inventory();
  EXPECT_TRUE(inv["amazon-ebs"]["images"].empty()) << inv.dump();
  EXPECT_FALSE(inv["amazon-ebs"]["instances"].empty()) << inv.dump();
  EXPECT_TRUE(inv["digitalocean"]["alive"].empty()) << inv.dump();
  ExpectNothingLeft(inv);
}

// SIGKILL to the host while every build provisions: the host cleans up
// nothing, so each builder plugin must notice, cancel its run as an
// interrupt would and clean up on its own. The gate stays shut: nothing
// waits for the provisioners to finish.
TEST_F(AllFourEndToEnd, KillOfTheHostDuringProvisioningLeavesNothing) {
  GateProvisioners();
  auto host = StartBuild({});
  ASSERT_TRUE(WaitForAllStarted(*host)) << host->Stdout() << host->Stderr();
  host->Signal(SIGKILL);
  EXPECT_EQ(host->Code(10s), -1);
  ExpectNothingLeftAfterTheKill();
}

struct MidStepCase {
  std::string name;
  std::string build;
  std::string headline;  // on standard output once the step is under way
  json edit;             // merged into the build's template entry
};

void PrintTo(const MidStepCase& c, std::ostream* os) { *os << c.name; }

class KillOfTheHostMidStep : public AllFourEndToEnd, public ::testing::WithParamInterface<MidStepCase> {};

// The same for each builder alone, killed while it waits for SSH (the ISO
// builders pause five seconds before their first try; an SSH port where
// nothing listens keeps the cloud builders' going), types its boot command
// or waits for the cloud's state.
TEST_P(KillOfTheHostMidStep, LeavesNothing) {
  const auto& c = GetParam();
  for (auto& b : template_["builders"]) {
    if (b["type"] == c.build) b.merge_patch(c.edit);
  }
  auto host = StartBuild({"-only=" + c.build});
  ASSERT_TRUE(host->WaitForOutput("==> " + c.build + ": " + c.headline, 120s)) << host->Stdout() << host->Stderr();
  host->Signal(SIGKILL);
  EXPECT_EQ(host->Code(10s), -1);
  EXPECT_EQ(host->Stdout().find(c.build + ": Connected"), std::string::npos) << host->Stdout();
  ExpectNothingLeftAfterTheKill();
}

const json kSlowBootCommand = {{"boot_command", {"<esc><wait><wait><wait><wait><wait>", "install<enter>"}}};
const json kNoSSH = {{"ssh_port", 1}};

INSTANTIATE_TEST_SUITE_P(
    EachBuilder, KillOfTheHostMidStep,
    ::testing::Values(
        MidStepCase{"virtualbox_ssh_wait", "virtualbox", "Waiting for SSH to become available...", json::object()},
        MidStepCase{"vmware_ssh_wait", "vmware", "Waiting for SSH to become available...", json::object()},
        MidStepCase{"amazon_ebs_ssh_wait", "amazon-ebs", "Connecting to the instance via SSH...", kNoSSH},
        MidStepCase{"digitalocean_ssh_wait", "digitalocean", "Connecting to the droplet via SSH...", kNoSSH},
        MidStepCase{"virtualbox_boot_command", "virtualbox", "Typing the boot command...", kSlowBootCommand},
        MidStepCase{"vmware_boot_command", "vmware", "Typing the boot command over VNC...", kSlowBootCommand},
        MidStepCase{"amazon_ebs_state_wait", "amazon-ebs", "Waiting for instance to become ready...", kNoSSH},
        MidStepCase{"digitalocean_state_wait", "digitalocean", "Waiting for droplet to become active...", kNoSSH}),
    [](const auto& info) { return info.param.name; });

}  // namespace
