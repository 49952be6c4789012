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
#include "testing/util/util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// Live processes whose environment carries the marker.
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

// A child whose output is collected; killed with its group if left running.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
        const std::string& dir, bool with_stdin)
      : path_(path) {
    base::ProcessSpec launch;
    launch.path = path;
    launch.args = args;
    launch.dir = dir;
    launch.env = std::move(env);
    launch.new_session = true;
    if (with_stdin) launch.stdin_data = "";
    auto [proc, err] = base::Process::Start(launch, {true, true});
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    proc_ = std::move(proc);
    if (proc_) output_.Start(proc_->StdoutFd(), proc_->StderrFd());
  }
  ~Child() {
    if (!proc_) return;
    if (!Done()) {
      (void)::kill(-proc_->Pid(), SIGKILL);
      ADD_FAILURE() << path_ << " was still running\n" << Stdout();
    }
    (void)proc_->Wait();
    output_.Join();
  }
  void Write(const std::string& text) {
    if (proc_ && proc_->StdinFd() >= 0) (void)::write(proc_->StdinFd(), text.data(), text.size());
  }
  void CloseStdin() {
    if (proc_) proc_->CloseStdin();
  }
  void Interrupt() {
    if (proc_) ::kill(-proc_->Pid(), SIGINT);
  }
  std::string Stdout() { return StripAnsi(output_.Stdout()); }
  std::string Stderr() { return output_.Stderr(); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline = 90s) {
    return Eventually([&] { return Stdout().find(text) != std::string::npos; }, deadline);
  }
  int Code(std::chrono::milliseconds deadline = 180s) {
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
  std::string path_;
  std::unique_ptr<base::Process> proc_;
  vtest::OutputCollector output_;
  base::ExitStatus status_;
};

class EbsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* exe :
         {"vardex", "build-command", "amazon-ebs-builder", "shell-provisioner", "box-post-processor", "vardex-test-ec2"}) {
      ASSERT_TRUE(fs::exists(Bin(exe))) << Bin(exe) << " is not built";
    }
    marker_ = "VARDEX_EBS_E2E_MARKER=" + work_.string();
    std::vector<std::string> env = {marker_};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    standin_ = std::make_unique<Child>(Bin("vardex-test-ec2"), std::vector<std::string>{}, env, work_.string(), true);
    ASSERT_TRUE(standin_->WaitForOutput("ready\n", 60s)) << standin_->Stdout() << standin_->Stderr();
    std::istringstream lines(standin_->Stdout());
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
    }

    std::ifstream in(fs::path(VARDEX_SOURCE_DIR) / "examples/amazon-ebs.json");
    template_ = nlohmann::json::parse(in);
    auto& b = template_["builders"][0];
    b["access_key"] = info_["access_key"];
    b["secret_key"] = info_["secret_key"];
    b["source_ami"] = info_["source_ami"];
    b["ssh_username"] = info_["ssh_user"];
    b["ssh_port"] = std::stoi(info_["ssh_port"]);
    b["ssh_timeout"] = "60s";
    template_["post-processors"][0]["output"] = (work_ / "example-{{.Provider}}.box").string();
  }

  void TearDown() override {
    if (standin_) {
      standin_->Write("quit\n");
      standin_->CloseStdin();
      EXPECT_EQ(standin_->Code(30s), 0) << standin_->Stderr();
      standin_.reset();
    }
    EXPECT_TRUE(Eventually([&] { return ProcessesWith(marker_).empty(); }, 10s))
        << ProcessesWith(marker_).size() << " processes left";
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  nlohmann::json Inventory() {
    size_t before = 0;
    std::string out = standin_->Stdout();
    for (size_t at = out.find("inventory "); at != std::string::npos; at = out.find("inventory ", at + 1)) ++before;
    standin_->Write("inventory\n");
    std::string line;
    EXPECT_TRUE(Eventually(
        [&] {
          std::string now = standin_->Stdout();
          size_t count = 0, last = std::string::npos;
          for (size_t at = now.find("inventory "); at != std::string::npos; at = now.find("inventory ", at + 1)) {
            ++count;
            last = at;
          }
          if (count <= before) return false;
          auto end = now.find('\n', last);
          if (end == std::string::npos) return false;
          line = now.substr(last + 10, end - last - 10);
          return true;
        },
        10s));
    return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line);
  }

  // No key pair, no group, every instance terminated.
  void ExpectNoTemporaryResource() {
    auto inv = Inventory();
    EXPECT_TRUE(inv["key_pairs"].empty()) << inv.dump();
    EXPECT_TRUE(inv["groups"].empty()) << inv.dump();
    EXPECT_FALSE(inv["instances"].empty()) << inv.dump();
    for (const auto& i : inv["instances"]) EXPECT_EQ(i["state"], "terminated") << inv.dump();
  }

  std::unique_ptr<Child> StartBuild() {
    std::ofstream(work_ / "template.json") << template_.dump(2);
    std::vector<std::string> env = {marker_, "VARDEX_EC2_ENDPOINT=" + info_["endpoint"],
                                    "SSL_CERT_FILE=" + info_["ca_file"]};
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("VARDEX_", 0) != 0 || entry.rfind("VARDEX_BIN_DIR=", 0) == 0) env.push_back(entry);
    }
    int base = 12000 + static_cast<int>(::getpid() % 40) * 200;
    env.push_back("VARDEX_HOST_MIN_PORT=" + std::to_string(base));
    env.push_back("VARDEX_HOST_MAX_PORT=19999");
    return std::make_unique<Child>(Bin("vardex"), std::vector<std::string>{"build", "template.json"}, env,
                                   work_.string(), false);
  }

  fs::path work_ = [] {
    std::string tmpl = (fs::temp_directory_path() / "ebs-e2e-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  std::string marker_;
  std::unique_ptr<Child> standin_;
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
  ASSERT_EQ(inv["images"].size(), 1u) << inv.dump();
  std::string ami = inv["images"][0]["id"];
  EXPECT_EQ(inv["images"][0]["state"], "available");
  EXPECT_EQ(std::string(inv["images"][0]["name"]).rfind("vardex-example ", 0), 0u) << inv.dump();
  ExpectNoTemporaryResource();

  // Both artifacts are listed: the image and the box.
  EXPECT_NE(out.find("us-east-1: " + ami), std::string::npos) << out;
  fs::path box = work_ / "example-aws.box";
  EXPECT_NE(out.find(box.string()), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(box)) << out;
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
  EXPECT_EQ(host->Stderr().find(info_["secret_key"]), std::string::npos);
}

TEST_F(EbsEndToEnd, InterruptDuringTheSSHWaitRemovesEverything) {
  // Nothing answers on the SSH port, so the wait goes on until the interrupt.
  auto [listener, lerr] = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(lerr, nullptr);
  template_["builders"][0]["ssh_port"] = listener.LocalPort();
  listener.Close();
  auto host = StartBuild();
  ASSERT_TRUE(host->WaitForOutput("Connecting to the instance via SSH...")) << host->Stdout() << host->Stderr();
  host->Interrupt();
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  EXPECT_TRUE(Inventory()["images"].empty());
  ExpectNoTemporaryResource();
}

TEST_F(EbsEndToEnd, InterruptDuringProvisioningRemovesEverything) {
  template_["provisioners"] = {
      {{"type", "shell"}, {"inline", {"echo provisioning-started", "sleep 2", "echo provisioning-done"}}}};
  auto host = StartBuild();
  ASSERT_TRUE(host->WaitForOutput("amazon-ebs: provisioning-started", 90s)) << host->Stdout() << host->Stderr();
  host->Interrupt();
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  EXPECT_EQ(host->Stdout().find("Stopping the source instance..."), std::string::npos) << host->Stdout();
  EXPECT_TRUE(Inventory()["images"].empty());
  ExpectNoTemporaryResource();
}

}  // namespace
