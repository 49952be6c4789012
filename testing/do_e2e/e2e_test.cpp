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
#include "testing/util/util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Bin(const std::string& name) {
  const char* dir = std::getenv("VARDEX_BIN_DIR");
  return (fs::absolute(dir ? dir : "bin") / name).string();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string StripAnsi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = s.find('m', i);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Processes whose environment carries a marker.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    if (ReadFile(entry.path() / "environ").find(marker) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

// A child in a session of its own whose output is collected; killed with
// its group if it is still running at the end.
class Child {
 public:
  Child(base::ProcessSpec launch, bool pipe_stdin) {
    launch.new_session = true;
    if (pipe_stdin) launch.stdin_data = "";
    auto [proc, err] = base::Process::Start(launch, {true, true});
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    proc_ = std::move(proc);
    if (proc_) output_.Start(proc_->StdoutFd(), proc_->StderrFd());
  }
  ~Child() {
    if (!proc_) return;
    if (!Done()) {
      (void)::kill(-proc_->Pid(), SIGKILL);
      ADD_FAILURE() << "still running at the end\n" << Stdout();
    }
    (void)proc_->Wait();
    output_.Join();
  }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  void CloseStdin() { proc_->CloseStdin(); }
  void InterruptGroup() { ::kill(-proc_->Pid(), SIGINT); }
  std::string Stdout() { return StripAnsi(output_.Stdout()); }
  std::string Stderr() { return output_.Stderr(); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
    return Eventually([&] { return Stdout().find(text) != std::string::npos; }, deadline);
  }
  // The exit code once the child has ended within the deadline, -1 otherwise.
  int Code(std::chrono::milliseconds deadline) {
    if (!proc_ || !Eventually([&] { return Done(); }, deadline)) return -1;
    output_.Join();
    return status_.Signaled() ? -1 : status_.code;
  }

 private:
  bool Done() {
    auto [st, err] = proc_->TryWait();
    if (st) status_ = *st;
    return st.has_value();
  }
  std::unique_ptr<base::Process> proc_;
  vtest::OutputCollector output_;
  base::ExitStatus status_;
};

class DigitalOceanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* exe : {"vardex", "build-command", "digitalocean-builder", "shell-provisioner",
                            "vardex-digitalocean-standin"}) {
      ASSERT_TRUE(fs::exists(Bin(exe))) << Bin(exe) << " is not built";
    }
    base::ProcessSpec launch;
    launch.path = Bin("vardex-digitalocean-standin");
    launch.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", marker_};
    standin_ = std::make_unique<Child>(launch, true);
    ASSERT_TRUE(standin_->WaitForOutput("SSH_PORT=", 30s))
        << standin_->Stdout() << standin_->Stderr() << " (run scripts/install-deps as root)";
    Eventually([&] { return standin_->Stdout().find('\n', standin_->Stdout().find("SSH_PORT=")) != std::string::npos; },
               5s);
    std::istringstream lines(standin_->Stdout());
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) settings_[line.substr(0, eq)] = line.substr(eq + 1);
    }

    std::ifstream in(fs::path(VARDEX_SOURCE_DIR) / "examples/digitalocean.json");
    template_ = nlohmann::json::parse(in);
    auto& b = template_["builders"][0];
    b["client_id"] = settings_["CLIENT_ID"];
    b["api_key"] = settings_["API_KEY"];
    b["ssh_username"] = settings_["SSH_USERNAME"];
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

  std::unique_ptr<Child> Start() {
    std::ofstream(work_.path() + "/template.json") << template_.dump(2);
    base::ProcessSpec launch;
    launch.path = Bin("vardex");
    launch.args = {"build", "template.json"};
    launch.dir = work_.path();
    std::vector<std::string> env = {
        "VARDEX_DIGITALOCEAN_BASE_URL=" + settings_["VARDEX_DIGITALOCEAN_BASE_URL"],
        "SSL_CERT_FILE=" + settings_["SSL_CERT_FILE"],
        "VARDEX_HOST_MIN_PORT=" + std::to_string(vtest::SpreadStart(12000, 40, 200)),
        "VARDEX_HOST_MAX_PORT=19999",
        marker_,
    };
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("VARDEX_", 0) != 0 && entry.rfind("SSL_CERT_FILE=", 0) != 0) env.push_back(entry);
    }
    launch.env = env;
    return std::make_unique<Child>(launch, false);
  }

  // Ends the stand-in and returns what it says was left ("alive: ..." lines).
  std::string StopStandIn() {
    standin_->CloseStdin();
    EXPECT_EQ(standin_->Code(30s), 0) << standin_->Stderr();
    std::string left;
    std::istringstream lines(standin_->Stdout());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("alive: ")) left += line + "\n";
    return left;
  }

  void ExpectNoProcessLeft() {
    EXPECT_TRUE(Eventually([&] { return ProcessesWith(marker_).empty(); }, 10s))
        << ProcessesWith(marker_).size() << " processes left";
  }

  vtest::TempDir work_{"do-e2e"};
  std::string marker_ = "VARDEX_DO_E2E_MARKER=" + work_.path();
  std::string script_ = (fs::temp_directory_path() / ("vardex-do-e2e-" + std::to_string(::getpid()) + ".sh")).string();
  std::unique_ptr<Child> standin_;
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
  EXPECT_THAT(host->Stderr(), Not(HasSubstr(settings_["API_KEY"])));
  EXPECT_THAT(host->Stderr(), Not(HasSubstr(settings_["CLIENT_ID"])));

  std::string left = StopStandIn();
  // The snapshot only: no key, no droplet.
  EXPECT_THAT(left, ::testing::MatchesRegex("alive: image [0-9]+ vardex-example-[0-9]+\n")) << left;
  ExpectNoProcessLeft();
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
         t["builders"][0]["ssh_timeout"] = "5m";
       },
       "Interrupt detected, quitting waiting for SSH."},
      {"during provisioning", "digitalocean: provisioning-started",
       [](nlohmann::json& t) {
         t["provisioners"][0]["inline"] = {"echo provisioning-started", "sleep 2", "echo provisioning-done"};
       },
       "digitalocean: provisioning-done"},
  };
  nlohmann::json original = template_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    template_ = original;
    c.edit(template_);
    auto host = Start();
    ASSERT_TRUE(host->WaitForOutput(c.wait_for, 60s)) << host->Stdout() << host->Stderr();
    host->InterruptGroup();
    ASSERT_EQ(host->Code(60s), 1) << host->Stdout() << host->Stderr();
    std::string out = host->Stdout();
    EXPECT_THAT(out, HasSubstr("Destroying droplet..."));
    EXPECT_THAT(out, HasSubstr("Deleting temporary ssh key..."));
    EXPECT_THAT(out, Not(HasSubstr("A snapshot was created")));
    EXPECT_THAT(out + host->Stderr(), HasSubstr(c.then));
    EXPECT_THAT(out, Not(HasSubstr("Waiting for droplet to power off...")));
    EXPECT_TRUE(Eventually([&] { return ProcessesWith(marker_).size() == 1; }, 10s))  // the stand-in alone
        << ProcessesWith(marker_).size() << " processes";
  }
  EXPECT_EQ(StopStandIn(), "");
  ExpectNoProcessLeft();
}

}  // namespace
