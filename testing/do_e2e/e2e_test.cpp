// vardex build on examples/digitalocean.json through the real host and its
// plugins, against the API stand-in running as its own process.
#include <gmock/gmock.h>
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
#include "testing/util/e2e.h"
#include "testing/util/util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DigitalOceanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body, but TearDown still runs, hence its null check on
    // standin_.
    ASSERT_TRUE(vtest::Built(
        {"vardex", "build-command", "digitalocean-builder", "shell-provisioner", "vardex-digitalocean-standin"}));
    base::ProcessSpec launch;
    launch.path = vtest::BinPath("vardex-digitalocean-standin");
    // The marker in the environment is what ProcessesWith and NoProcessLeft search for, so
    // children that inherit it are found as well.
    launch.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", marker_};
    standin_ = std::make_unique<vtest::Child>(launch, true);
    ASSERT_TRUE(standin_->WaitForOutput("SSH_PORT=", 30s))
        << standin_->Stdout() << standin_->Stderr() << " (run scripts/install-deps as root)";
    // The text "SSH_PORT=" can arrive before the number after it. SSH_PORT is the last setting
    // printed, so once its newline is there all settings are complete.
    vtest::Eventually(
        [&] { return standin_->Stdout().find('\n', standin_->Stdout().find("SSH_PORT=")) != std::string::npos; }, 5s);
    settings_ = vtest::Settings(standin_->Stdout());

    template_ = vtest::ReadJson(fs::path(VARDEX_SOURCE_DIR) / "examples/digitalocean.json");
    auto& b = template_["builders"][0];
    b["client_id"] = settings_["CLIENT_ID"];
    b["api_key"] = settings_["API_KEY"];
    b["ssh_username"] = settings_["SSH_USERNAME"];
    // Settings are strings; the port goes into the template as a JSON number.
    b["ssh_port"] = std::stoi(settings_["SSH_PORT"]);
    // The droplet is this machine: the uploaded script goes where the test
    // removes it.
    for (auto& p : template_["provisioners"]) p["remote_path"] = script_;
  }

  void TearDown() override {
    if (standin_) standin_->CloseStdin();
    std::error_code ec;
    fs::remove(script_, ec);
  }

  std::unique_ptr<vtest::Child> Start() {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the host starts.
    std::ofstream(work_.path() + "/template.json") << template_.dump(2);
    return vtest::StartHost(work_.path(), {"build", "template.json"},
                            {
                                "VARDEX_DIGITALOCEAN_BASE_URL=" + settings_["VARDEX_DIGITALOCEAN_BASE_URL"],
                                "SSL_CERT_FILE=" + settings_["SSL_CERT_FILE"],
                                marker_,
                            });
  }

  // Ends the stand-in and returns what it says was left ("alive: ..." lines).
  std::string StopStandIn() {
    standin_->CloseStdin();
    // The "alive:" lines are printed after the input ends, so the output is complete only once the
    // process has exited.
    EXPECT_EQ(standin_->Code(30s), 0) << standin_->Stderr();
    std::string left;
    std::istringstream lines(standin_->Stdout());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("alive: ")) left += line + "\n";
    return left;
  }

  vtest::TempDir work_{"do-e2e"};
  // Built from work_, which therefore has to be declared first: members are initialised in
  // declaration order.
  std::string marker_ = "VARDEX_DO_E2E_MARKER=" + work_.path();
  // The process id keeps test processes that run at the same time from writing to one script path.
  std::string script_ = (fs::temp_directory_path() / ("vardex-do-e2e-" + std::to_string(::getpid()) + ".sh")).string();
  std::unique_ptr<vtest::Child> standin_;
  std::map<std::string, std::string> settings_;
  nlohmann::json template_;
};

TEST_F(DigitalOceanEndToEnd, BuildsTheExampleIntoASnapshot) {
  auto host = Start();
  ASSERT_EQ(host->Code(120s), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_THAT(out, HasSubstr("==> digitalocean: Connecting to the droplet via SSH..."));
  // A script's last line may still be pending when its exit arrives; it is
  // then shown as read, with the pty's carriage return.
  EXPECT_THAT(out, ::testing::AnyOf(HasSubstr("    digitalocean: provisioned by vardex-test\n"),
                                    HasSubstr("    digitalocean: provisioned by vardex-test\r\n")));
  EXPECT_THAT(out, HasSubstr("A snapshot was created: vardex-example-"));
  // The credentials are sent in the query string of API requests, so a log line with a full URL
  // would expose them.
  EXPECT_THAT(host->Stderr(), Not(HasSubstr(settings_["API_KEY"])));
  EXPECT_THAT(host->Stderr(), Not(HasSubstr(settings_["CLIENT_ID"])));

  std::string left = StopStandIn();
  // The snapshot only: no key, no droplet.
  EXPECT_THAT(left, ::testing::MatchesRegex("alive: image [0-9]+ vardex-example-[0-9]+\n")) << left;
  EXPECT_TRUE(vtest::NoProcessLeft(marker_));
}

TEST_F(DigitalOceanEndToEnd, InterruptsCancelAndCleanUp) {
  struct Case {
    const char* name;
    std::string wait_for;  // on standard output, then SIGINT
    std::function<void(nlohmann::json&)> edit;
    std::string then;  // in the output or the log afterwards
  };
  const Case cases[] = {
      {"during the SSH wait", "==> digitalocean: Connecting to the droplet via SSH...",
       [](nlohmann::json& t) {
         t["builders"][0]["ssh_port"] = 1;  // nothing listens: the wait goes on
         // The timeout is far longer than the 60 s the test waits, so the interrupt, not the
         // timeout, ends the build.
         t["builders"][0]["ssh_timeout"] = "5m";
       },
       "Interrupt detected, quitting waiting for SSH."},
      {"during provisioning", "digitalocean: provisioning-started",
       [](nlohmann::json& t) {
         // The sleep leaves time for the interrupt to arrive while the script runs. Seeing
         // "provisioning-done" afterwards shows that the running script finished before the
         // clean-up.
         t["provisioners"][0]["inline"] = {"echo provisioning-started", "sleep 2", "echo provisioning-done"};
       },
       "digitalocean: provisioning-done"},
  };
  nlohmann::json original = template_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the untouched template; otherwise the first case's dead SSH port would
    // also break the second.
    template_ = original;
    c.edit(template_);
    auto host = Start();
    ASSERT_TRUE(host->WaitForOutput(c.wait_for, 60s)) << host->Stdout() << host->Stderr();
    // Signals the whole process group, as Ctrl-C on a terminal does, so processes of the host in
    // that group get the signal along with it.
    host->InterruptGroup();
    ASSERT_EQ(host->Code(60s), 1) << host->Stdout() << host->Stderr();
    std::string out = host->Stdout();
    EXPECT_THAT(out, HasSubstr("Destroying droplet..."));
    EXPECT_THAT(out, HasSubstr("Deleting temporary ssh key..."));
    EXPECT_THAT(out, Not(HasSubstr("A snapshot was created")));
    EXPECT_THAT(out + host->Stderr(), HasSubstr(c.then));
    EXPECT_THAT(out, Not(HasSubstr("Waiting for droplet to power off...")));
    // Polled because helper processes may take a moment to go after the host has exited.
    EXPECT_TRUE(
        vtest::Eventually([&] { return vtest::ProcessesWith(marker_).size() == 1; }, 10s))  // the stand-in alone
        << vtest::ProcessesWith(marker_).size() << " processes";
  }
  EXPECT_EQ(StopStandIn(), "");
  EXPECT_TRUE(vtest::NoProcessLeft(marker_));
}

}  // namespace
