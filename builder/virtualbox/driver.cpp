/*
 * Runs VBoxManage and turns its exit state and output into errors, a running flag or a version.
 * Commands that change something go through VBoxManageMasked, which logs the arguments and both
 * output streams. IsRunning and Version start the program themselves, write no log lines of their
 * own, and hand its standard output to the parsers at the top. NewDriver looks up the program's
 * path once, and the driver keeps it for its later runs.
 */
#include "builder/virtualbox/driver.h"

#include <ctime>

#include "base/log.h"
#include "base/process.h"
#include "text/strings.h"

namespace virtualbox {

bool MachineReadableRunning(const std::string& output) {
  size_t pos = 0;
  // The bound is inclusive so that the text after the last newline is looked at too. Empty output
  // gives one empty line, which matches nothing, and pos then becomes 1 and ends the loop.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    // The whole line must match, so a leading space or a trailing carriage return makes it a miss.
    // A stopping machine still counts as running.
    if (line == R"(VMState="running")" || line == R"(VMState="stopping")") return true;
    pos = end + 1;
  }
  return false;
}

// Takes the leading run of digits and dots: for "4.2.16r86992" the scan stops at n = 6 and returns
// "4.2.16". Output that starts with anything else is an error that quotes it whole.
vardex::Result<std::string> ParseVersion(const std::string& output) {
  size_t n = 0;
  while (n < output.size() && ((output[n] >= '0' && output[n] <= '9') || output[n] == '.')) ++n;
  if (n == 0) return {"", vardex::Errorf("No version found: {}", output)};
  return {output.substr(0, n), nullptr};
}

std::string UpdateDateValue(int year) { return fmt::format("1 d, {}-01-01, stable", year); }

vardex::Result<bool> VBox42Driver::IsRunning(const std::string& name) {
  base::ProcessSpec launch;
  launch.path = VBoxManagePath;
  launch.args = {"showvminfo", name, "--machinereadable"};
  auto [result, err] = base::Run(launch);
  if (err) return {false, err};
  // The output of a failed query is not parsed, even if it holds a running state line.
  if (result.exit_status != 0) {
    base::ExitStatus status{result.exit_status, result.signal};
    return {false, vardex::MakeError(status.String())};
  }
  return {MachineReadableRunning(result.out), nullptr};
}

vardex::Error VBox42Driver::Stop(const std::string& name) { return VBoxManage({"controlvm", name, "poweroff"}); }

vardex::Error VBox42Driver::SuppressMessages() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::pair<const char*, std::string> settings[] = {
      {"GUI/SuppressMessages",
       "confirmInputCapture,remindAboutAutoCapture,remindAboutMouseIntegrationOff,"
       "remindAboutMouseIntegrationOn,remindAboutWrongColorDepth"},
      {"GUI/UpdateCheckCount", "60"},
      {"GUI/UpdateDate", UpdateDateValue(local.tm_year + 1900 + 1)},
  };
  for (const auto& [key, value] : settings) {
    // The first failing setting ends the loop; settings already written stay in place.
    if (auto err = VBoxManage({"setextradata", "global", key, value})) return err;
  }
  return nullptr;
}

vardex::Error VBox42Driver::VBoxManage(const std::vector<std::string>& args) { return VBoxManageMasked(args, args); }

vardex::Error VBox42Driver::VBoxManageMasked(const std::vector<std::string>& args,
                                             const std::vector<std::string>& masked) {
  // The log line is built from masked alone, while args goes to the process, so a credential stays
  // out of this line only if the caller masked it.
  std::string quoted;
  for (const auto& arg : masked) {
    if (!quoted.empty()) quoted += ", ";
    quoted += text::Quote(arg);
  }
  base::Logf("Executing VBoxManage: {}", quoted);

  base::ProcessSpec launch;
  launch.path = VBoxManagePath;
  launch.args = args;
  auto [result, err] = base::Run(launch);
  std::string out(text::TrimSpace(result.out)), errout(text::TrimSpace(result.err));
  // The signal is tested before the exit status, so a killed program is reported as killed, with
  // its stderr added if there is any. An error from base::Run itself is kept as it is.
  if (!err && result.signal != 0) {
    err = vardex::MakeError(base::ExitStatus::KilledText(VBoxManagePath, result.signal) +
                            (errout.empty() ? "" : ": " + errout));
  } else if (!err && result.exit_status != 0) {
    err = vardex::Errorf("VBoxManage error: {}", errout);
  }
  base::Logf("stdout: {}", out);
  base::Logf("stderr: {}", errout);
  return err;
}

vardex::Error VBox42Driver::Verify() { return nullptr; }

vardex::Result<std::string> VBox42Driver::Version() {
  base::ProcessSpec launch;
  launch.path = VBoxManagePath;
  launch.args = {"--version"};
  auto [result, err] = base::Run(launch);
  if (err) return {"", err};
  if (result.exit_status != 0 || result.signal != 0) {
    base::ExitStatus status{result.exit_status, result.signal};
    return {"", vardex::MakeError(status.String())};
  }
  return ParseVersion(result.out);
}

vardex::Result<std::shared_ptr<Driver>> NewDriver() {
  auto [path, err] = base::LookPath("VBoxManage");
  if (err) return {nullptr, err};
  base::Logf("VBoxManage path: {}", path);
  auto driver = std::make_shared<VBox42Driver>(path);
  if (auto verr = driver->Verify()) return {nullptr, verr};
  return {driver, nullptr};
}

}  // namespace virtualbox
