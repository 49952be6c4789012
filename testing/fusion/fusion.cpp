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

FusionStandIn::FusionStandIn() : StandInTools("fusion-standin", {std::string(VARDEX_FUSION_STANDIN_DIR) + "/bin"}) {
  fs::create_directories(LeaseDir());
  Export(Environment());
}

FusionStandIn::~FusionStandIn() { StopAll(); }

std::string FusionStandIn::AppPath() const { return std::string(VARDEX_FUSION_STANDIN_DIR) + "/app"; }

std::vector<std::string> FusionStandIn::Environment() const {
  return {
      "FUSION_STANDIN_DIR=" + Dir(),
      "FUSION_STANDIN_SSHD=" + TestBinDir() + "/vardex-test-sshd",
      "VARDEX_FUSION_APP_PATH=" + AppPath(),
      "VARDEX_FUSION_LEASE_DIR=" + LeaseDir(),
  };
}

void FusionStandIn::SetGuestSSHPort(uint16_t port) const { std::ofstream(Dir() + "/ssh_port") << port << "\n"; }

std::vector<std::pair<uint32_t, bool>> FusionStandIn::KeyEvents() const {
  std::vector<std::pair<uint32_t, bool>> events;
  std::error_code ec;
  static const std::regex key("Key (pressed|released): 0x([0-9a-fA-F]+)");
  for (fs::directory_iterator it(Dir() + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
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
  for (fs::directory_iterator it(Dir() + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
    if (Alive(GuestPid(it->path()))) out.push_back(ReadFile((it->path() / "vmx").string()));
  }
  return out;
}

bool FusionStandIn::StopAll() const {
  bool any = false;
  std::error_code ec;
  for (fs::directory_iterator it(Dir() + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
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
