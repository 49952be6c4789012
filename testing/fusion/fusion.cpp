#include "testing/fusion/fusion.h"
#include "testing/util/util.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace vtest {
namespace {

namespace fs = std::filesystem;

bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

pid_t GuestPid(const fs::path& machine) {
  try {
    return static_cast<pid_t>(std::stoi(ReadFile((machine / "guest.pid").string())));
  } catch (...) {
    return 0;
  }
}

}  // namespace

FusionStandIn::FusionStandIn() {
  std::string tmpl = (fs::temp_directory_path() / "fusion-standin-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::permissions(dir_, fs::perms(0755));
  fs::create_directories(LeaseDir());
  const char* path = std::getenv("PATH");
  had_path_ = path != nullptr;
  old_path_ = path ? path : "";
  std::string new_path = std::string(VARDEX_FUSION_STANDIN_DIR) + "/bin:" + VARDEX_TEST_BIN_DIR +
                         (had_path_ ? ":" + old_path_ : std::string(":/usr/local/bin:/usr/bin:/bin"));
  ::setenv("PATH", new_path.c_str(), 1);
  for (const auto& entry : Environment()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

FusionStandIn::~FusionStandIn() {
  StopAll();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (had_path_)
    ::setenv("PATH", old_path_.c_str(), 1);
  else
    ::unsetenv("PATH");
  for (const char* name :
       {"FUSION_STANDIN_DIR", "FUSION_STANDIN_SSHD", "VARDEX_FUSION_APP_PATH", "VARDEX_FUSION_LEASE_DIR"}) {
    ::unsetenv(name);
  }
}

std::string FusionStandIn::AppPath() const { return std::string(VARDEX_FUSION_STANDIN_DIR) + "/app"; }

std::vector<std::string> FusionStandIn::Environment() const {
  return {
      "FUSION_STANDIN_DIR=" + dir_,
      "FUSION_STANDIN_SSHD=" + std::string(VARDEX_TEST_BIN_DIR) + "/vardex-test-sshd",
      "VARDEX_FUSION_APP_PATH=" + AppPath(),
      "VARDEX_FUSION_LEASE_DIR=" + LeaseDir(),
  };
}

std::string FusionStandIn::HaltMarker() const { return dir_ + "/guest/halt"; }

void FusionStandIn::SetGuestSSHPort(uint16_t port) const { std::ofstream(dir_ + "/ssh_port") << port << "\n"; }

std::vector<std::vector<std::string>> FusionStandIn::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFile(dir_ + "/calls.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

void FusionStandIn::FailOn(const std::string& rule) const {
  std::ofstream(dir_ + "/fail", std::ios::app) << rule << "\n";
}

std::vector<std::pair<uint32_t, bool>> FusionStandIn::KeyEvents() const {
  std::vector<std::pair<uint32_t, bool>> events;
  std::error_code ec;
  static const std::regex key("Key (pressed|released): 0x([0-9a-fA-F]+)");
  for (fs::directory_iterator it(dir_ + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
    std::string log = ReadFile((it->path() / "xvnc.log").string());
    for (std::sregex_iterator m(log.begin(), log.end(), key), mend; m != mend; ++m) {
      events.emplace_back(static_cast<uint32_t>(std::stoul((*m)[2].str(), nullptr, 16)), (*m)[1].str() == "pressed");
    }
  }
  return events;
}

std::vector<std::string> FusionStandIn::Running() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
    if (Alive(GuestPid(it->path()))) out.push_back(ReadFile((it->path() / "vmx").string()));
  }
  return out;
}

bool FusionStandIn::StopAll() const {
  bool any = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir_ + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = GuestPid(it->path());
    if (!Alive(pid)) continue;
    any = true;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
  return any;
}

}  // namespace vtest
