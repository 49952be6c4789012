// vardex build on examples/amazon-ebs.json through the real host and every
// plugin, against the EC2 stand-in program (its own process, with a real
// sshd as the instance).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/socket.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EbsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::Built({"vardex", "build-command", "amazon-ebs-builder", "shell-provisioner",
                              "box-post-processor", "vardex-test-ec2"}));
    // The work directory's path makes the marker specific to this test, so processes of other runs
    // are not mistaken for its own.
    marker_ = "VARDEX_EBS_E2E_MARKER=" + work_.string();
    base::ProcessSpec launch;
    launch.path = vtest::BinPath("vardex-test-ec2");
    launch.dir = work_.string();
    std::vector<std::string> env = {marker_};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    launch.env = env;
    standin_ = std::make_unique<vtest::Child>(launch, true);
    ASSERT_TRUE(standin_->WaitForOutput("ready\n", 60s)) << standin_->Stdout() << standin_->Stderr();
    info_ = vtest::Settings(standin_->Stdout());

    template_ = vtest::ReadJson(fs::path(VARDEX_SOURCE_DIR) / "examples/amazon-ebs.json");
    auto& b = template_["builders"][0];
    b["access_key"] = info_["access_key"];
    b["secret_key"] = info_["secret_key"];
    b["source_ami"] = info_["source_ami"];
    b["ssh_username"] = info_["ssh_user"];
    b["ssh_port"] = std::stoi(info_["ssh_port"]);
    b["ssh_timeout"] = "60s";
    // The braces are left for the post-processor to expand. The provider is "aws", so the box ends
    // up as example-aws.box, the name the first test looks for.
    template_["post-processors"][0]["output"] = (work_ / "example-{{.Provider}}.box").string();
  }

  void TearDown() override {
    if (standin_) {
      vtest::Quit(*standin_);
      standin_.reset();
    }
    EXPECT_TRUE(vtest::NoProcessLeft(marker_));
    std::error_code ec;
    fs::remove(script_, ec);
  }

  nlohmann::json Inventory() { return vtest::Inventory(*standin_); }

  // No key pair, no group, every instance terminated.
  void ExpectNoTemporaryResource() {
    auto inv = Inventory();
    EXPECT_TRUE(inv["key_pairs"].empty()) << inv.dump();
    EXPECT_TRUE(inv["groups"].empty()) << inv.dump();
    // Without this the loop below would pass on an empty list, even if the build had never
    // launched an instance.
    EXPECT_FALSE(inv["instances"].empty()) << inv.dump();
    for (const auto& i : inv["instances"]) EXPECT_EQ(i["state"], "terminated") << inv.dump();
  }

  std::unique_ptr<vtest::Child> StartBuild() {
    // The instance is this machine, shared with the other end-to-end tests:
    // the uploaded script goes to a path of this test's own.
    for (auto& p : template_["provisioners"]) p["remote_path"] = script_;
    // The temporary stream closes at the end of the statement, before the host opens the file.
    std::ofstream(work_ / "template.json") << template_.dump(2);
    return vtest::StartHost(work_.string(), {"build", "template.json"},
                            {marker_, "VARDEX_EC2_ENDPOINT=" + info_["endpoint"], "SSL_CERT_FILE=" + info_["ca_file"]});
  }

  vtest::TempDir tmp_{"ebs-e2e"};
  // Depends on tmp_, which creates the directory and has to stay declared ahead of it.
  fs::path work_ = tmp_.path();
  std::string marker_;
  std::string script_ = (fs::temp_directory_path() / ("vardex-ebs-e2e-" + std::to_string(::getpid()) + ".sh")).string();
  std::unique_ptr<vtest::Child> standin_;
  std::map<std::string, std::string> info_;
  nlohmann::json template_;
};

TEST_F(EbsEndToEnd, BuildsTheExampleIntoAnImageAndABox) {
  auto host = StartBuild();
  ASSERT_EQ(host->Code(), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find("    amazon-ebs: Linux\n"), std::string::npos) << out;
  // A script's last line may still be pending when its exit arrives; it is
  // then shown as read, with the pty's carriage return.
  std::string provisioned = "    amazon-ebs: provisioned by " + info_["ssh_user"];
  EXPECT_TRUE(out.find(provisioned + "\n") != std::string::npos || out.find(provisioned + "\r\n") != std::string::npos)
      << out;

  auto inv = Inventory();
  // The inventory leaves out seeded images, so the source AMI is not counted and the one entry is
  // the image this build made.
  ASSERT_EQ(inv["images"].size(), 1u) << inv.dump();
  std::string ami = inv["images"][0]["id"];
  EXPECT_EQ(inv["images"][0]["state"], "available");
  // A search with rfind limited to position 0 is a prefix test; the rest of the name varies from
  // build to build.
  EXPECT_EQ(std::string(inv["images"][0]["name"]).rfind("vardex-example ", 0), 0u) << inv.dump();
  ExpectNoTemporaryResource();

  // Both artifacts are listed: the image and the box.
  EXPECT_NE(out.find("us-east-1: " + ami), std::string::npos) << out;
  fs::path box = work_ / "example-aws.box";
  EXPECT_NE(out.find(box.string()), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(box)) << out;
  // Opens the box with an independent reader. Members are matched by their last path component, so
  // "./metadata.json" and "metadata.json" both work, and a missing one raises an error that shows
  // in report.err.
  base::ProcessSpec py;
  py.path = "python3";
  py.args = {"-c",
             "import json, sys, tarfile\n"
             "t = tarfile.open(sys.argv[1], 'r:gz')\n"
             "def read(n):\n"
             "    m = [m for m in t.getmembers() if m.name.split('/')[-1] == n][0]\n"
             "    return t.extractfile(m).read().decode()\n"
             "print('metadata=' + json.dumps(json.loads(read('metadata.json')), sort_keys=True))\n"
             "print(read('Drifterfile'))\n",
             box.string()};
  auto [report, err] = base::Run(py);
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(report.out.find("metadata={\"provider\": \"aws\"}\n"), std::string::npos) << report.out << report.err;
  EXPECT_NE(report.out.find("aws.region_config \"us-east-1\", ami: \"" + ami + "\""), std::string::npos) << report.out;
  // The secret key shows nowhere.
  EXPECT_EQ(out.find(info_["secret_key"]), std::string::npos);
  // The log is checked as well as the standard output, since request details would end up there.
  EXPECT_EQ(host->Stderr().find(info_["secret_key"]), std::string::npos);
}

TEST_F(EbsEndToEnd, InterruptDuringTheSSHWaitRemovesEverything) {
  // Nothing answers on the SSH port, so the wait goes on until the interrupt.
  auto [listener, lerr] = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(lerr, nullptr);
  // Listening on port 0 lets the system pick a free port. After Close a connection to it is
  // refused, so the build keeps retrying.
  template_["builders"][0]["ssh_port"] = listener.LocalPort();
  listener.Close();
  auto host = StartBuild();
  ASSERT_TRUE(host->WaitForOutput("Connecting to the instance via SSH...")) << host->Stdout() << host->Stderr();
  // The wait above has shown that key pair, group and instance exist or are on their way, so the
  // checks below test real clean-up. The instance loop in ExpectNoTemporaryResource insists on at
  // least one.
  host->InterruptGroup();
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  EXPECT_TRUE(Inventory()["images"].empty());
  ExpectNoTemporaryResource();
}

TEST_F(EbsEndToEnd, InterruptDuringProvisioningRemovesEverything) {
  // The nested braces make an array holding one object; the three strings of "inline" become an
  // array. The two-second sleep is the window in which the interrupt lands.
  template_["provisioners"] = {
      {{"type", "shell"}, {"inline", {"echo provisioning-started", "sleep 2", "echo provisioning-done"}}}};
  auto host = StartBuild();
  ASSERT_TRUE(host->WaitForOutput("amazon-ebs: provisioning-started", 90s)) << host->Stdout() << host->Stderr();
  host->InterruptGroup();
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  // Stopping the instance is the step towards an image, so its message would mean that the build
  // went on after the interrupt.
  EXPECT_EQ(host->Stdout().find("Stopping the source instance..."), std::string::npos) << host->Stdout();
  EXPECT_TRUE(Inventory()["images"].empty());
  ExpectNoTemporaryResource();
}

}  // namespace
