/*
 * Drives the Fusion command-line tools and finds the addresses of guest and host. The driver's
 * calls go through RunLogged, which logs the command and its output and turns a failed launch, a
 * signal or a non-zero exit into an error. GuestIP reads a whole lease file and hands its text to
 * BestLease; HostIP runs ifconfig and hands its output to IfconfigAddress. Both parsers work on
 * plain strings and touch no file or process.
 */
#include "builder/vmware/driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/log.h"
#include "base/process.h"
#include "text/strings.h"

namespace vmware {
namespace {

// For the log only: {"-T", "fusion", "list"} gives "[-T fusion list]" and no arguments give "[]".
// Nothing is quoted, so an argument with a space reads like two.
std::string Bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out + "]";
}

// Lexists-style check: absent gives notFound, other failures their text.
vardex::Error Look(const std::string& path, bool* missing) {
  struct stat st {};
  *missing = false;
  if (::stat(path.c_str(), &st) == 0) return nullptr;
  // ENOTDIR means that a parent in the path is a plain file, so the path cannot exist either; both
  // cases leave the error null and report through missing.
  if (errno == ENOENT || errno == ENOTDIR) {
    *missing = true;
    return nullptr;
  }
  return vardex::Errorf("stat {}: {}", path, std::strerror(errno));
}

}  // namespace

vardex::Result<ToolOutput> RunLogged(const std::string& path, const std::vector<std::string>& args) {
  base::Logf("Executing: {} {}", path, Bracketed(args));
  base::ProcessSpec launch;
  launch.path = path;
  launch.args = args;
  auto [result, err] = base::Run(launch);
  base::Logf("stdout: {}", text::TrimSpace(result.out));
  base::Logf("stderr: {}", text::TrimSpace(result.err));
  // The caller gets the untrimmed output, on failure too; only the log lines are trimmed.
  ToolOutput out{result.out, result.err};
  if (err) return {out, err};
  if (result.signal != 0) return {out, vardex::MakeError(base::ExitStatus::KilledText(path, result.signal))};
  if (result.exit_status != 0) return {out, vardex::Errorf("exit status {}", result.exit_status)};
  return {out, nullptr};
}

std::string Fusion5Driver::VdiskManagerPath() const {
  return (std::filesystem::path(AppPath) / "Contents" / "Library" / "vmware-vdiskmanager").string();
}

std::string Fusion5Driver::VmrunPath() const {
  return (std::filesystem::path(AppPath) / "Contents" / "Library" / "vmrun").string();
}

vardex::Error Fusion5Driver::CreateDisk(const std::string& output, const std::string& size) {
  return RunLogged(VdiskManagerPath(), {"-c", "-s", size, "-a", "lsilogic", "-t", "1", output}).err;
}

vardex::Result<bool> Fusion5Driver::IsRunning(const std::string& vmx_path) {
  std::error_code ec;
  // Cleaned, as the list prints it.
  std::string absolute = std::filesystem::absolute(vmx_path, ec).lexically_normal().string();
  if (ec) return {false, vardex::Errorf("abs {}: {}", vmx_path, ec.message())};
  auto [out, err] = RunLogged(VmrunPath(), {"-T", "fusion", "list"});
  if (err) return {false, err};
  std::istringstream lines(out.out);
  // A line must equal the path exactly, so a relative vmx_path has to be made absolute first: with
  // /b as working directory, "out/../out/web.vmx" is looked for as "/b/out/web.vmx".
  for (std::string line; std::getline(lines, line);) {
    if (line == absolute) return {true, nullptr};
  }
  return {false, nullptr};
}

vardex::Error Fusion5Driver::Start(const std::string& vmx_path) {
  return RunLogged(VmrunPath(), {"-T", "fusion", "start", vmx_path, "gui"}).err;
}

vardex::Error Fusion5Driver::Stop(const std::string& vmx_path) {
  // "hard" powers the machine off without asking the guest to shut down.
  return RunLogged(VmrunPath(), {"-T", "fusion", "stop", vmx_path, "hard"}).err;
}

vardex::Error Fusion5Driver::Verify() {
  bool missing = false;
  // The bundle is checked before the tools inside it, so a wrong AppPath is reported as such and
  // not as a missing vmrun.
  if (auto err = Look(AppPath, &missing)) return err;
  if (missing) return vardex::Errorf("Fusion application not found at path: {}", AppPath);
  if (auto err = Look(VmrunPath(), &missing)) return err;
  if (missing) return vardex::Errorf("Critical application 'vmrun' not found at path: {}", VmrunPath());
  if (auto err = Look(VdiskManagerPath(), &missing)) return err;
  if (missing) {
    return vardex::Errorf("Critical application vdisk manager not found at path: {}", VdiskManagerPath());
  }
  return nullptr;
}

std::string LeaseDir() {
  const char* dir = std::getenv("VARDEX_FUSION_LEASE_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : "/var/db/vmware";
}

// Remembers the address and end time last seen and decides at the "hardware ethernet" line, so it
// relies on a lease's "ends" line coming before that one. The MAC address is compared byte for
// byte. On equal end times the earlier entry stays, and with no match the result is empty.
std::string BestLease(const std::string& leases, const std::string& mac) {
  static const RE2 lease_re("^lease (.+?) {$");
  static const RE2 ends_re(R"(^\s*ends \d (.+?);$)");
  static const RE2 hw_re(R"(^\s*hardware ethernet (.+?);$)");
  // Times as seconds since the year 1; 0 is the earliest possible time.
  std::string cur_ip, best_ip;
  long long cur_end = 0, best_end = 0;
  size_t start = 0;
  // The bound is <= so that the text after the last newline is read too: for "a\nb" (size 3) start
  // goes 0, 2, 4 and the loop ends after "b".
  while (start <= leases.size()) {
    size_t nl = leases.find('\n', start);
    std::string line = leases.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? leases.size() + 1 : nl + 1;
    std::string capture;
    if (RE2::FullMatch(line, lease_re, &capture)) {
      cur_ip = capture;
    } else if (RE2::FullMatch(line, ends_re, &capture)) {
      int y, mo, d, h, mi, s;
      char extra;
      cur_end = 0;
      // Accepts just the form "2024/01/02 03:04:05". The length and separator checks are needed
      // because %2d also takes a single digit, and the trailing %c makes the count 7 if text
      // follows. A time that does not pass leaves cur_end at 0, which can never beat best_end.
      if (capture.size() == 19 &&
          std::sscanf(capture.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &extra) == 6 &&
          capture[4] == '/' && capture[7] == '/' && capture[10] == ' ' && capture[13] == ':' && capture[16] == ':' &&
          mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59) {
        std::tm tm{};
        // tm counts years from 1900 and months from 0, so 2024/01/02 becomes 124, 0, 2. timegm
        // then reads it as UTC, whatever the local time zone.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // Offset so that every readable time lies after the earliest one.
        cur_end = static_cast<long long>(::timegm(&tm)) + 62135596800LL;
      }
    } else if (RE2::FullMatch(line, hw_re, &capture)) {
      if (capture == mac && cur_end > best_end) {
        best_ip = cur_ip;
        best_end = cur_end;
      }
    }
  }
  return best_ip;
}

vardex::Result<std::string> DHCPLeaseGuestLookup::GuestIP() {
  // Device "vmnet8" in the default directory gives /var/db/vmware/vmnet-dhcpd-vmnet8.leases.
  std::string path = LeaseDir() + "/vmnet-dhcpd-" + Device + ".leases";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", vardex::Errorf("open {}: {}", path, std::strerror(errno))};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {"", vardex::Errorf("read {}: input/output error", path)};
  return {BestLease(text, MACAddress), nullptr};
}

vardex::Result<std::string> IfconfigAddress(const std::string& output) {
  // \s+ rather than \s*: "inet6" is never read as "inet" with address "6".
  static const RE2 inet_re(R"(inet\s+(.+?)\s)");
  std::string ip;
  if (!RE2::PartialMatch(output, inet_re, &ip)) return {"", vardex::MakeError("IP not found in ifconfig output...")};
  return {ip, nullptr};
}

vardex::Result<std::string> IfconfigIPFinder::HostIP() {
  // Looked up by name on the search path, and run without RunLogged, so its output does not reach
  // the log.
  auto [path, lerr] = base::LookPath("ifconfig");
  if (lerr) return {"", lerr};
  base::ProcessSpec launch;
  launch.path = path;
  launch.args = {Device};
  auto [result, err] = base::Run(launch);
  if (err) return {"", err};
  if (result.signal != 0) return {"", vardex::MakeError(base::ExitStatus::KilledText(path, result.signal))};
  if (result.exit_status != 0) return {"", vardex::Errorf("exit status {}", result.exit_status)};
  return IfconfigAddress(result.out);
}

}  // namespace vmware
