// Starting the machine, waiting for SSH and the shutdown.
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "base/log.h"
#include "builder/common/pause.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/vmware/steps.h"
#include "builder/vmware/vmx.h"
#include "communicator/ssh/comm.h"
#include "text/duration.h"

namespace vmware {

using Clock = std::chrono::steady_clock;

stagerun::StepAction stepRun::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  // Both members are set before Start, because Cleanup relies on them: the grace period counts
  // from here, and a machine whose start reported an error but which runs all the same is still
  // stopped.
  bootTime = Clock::now();
  vmxPath = BagValue(state, kVMXPath);
  ui->Say("Starting virtual machine...");
  if (auto err = BagDriver(state)->Start(vmxPath)) {
    return Fail(state, vardex::Errorf("Error starting VM: {}", err->Error()));
  }
  // With a zero BootWait there is neither a message nor a pause.
  if (cfg->BootWait > 0) {
    ui->Say(fmt::format("Waiting {} for boot...", text::FormatDuration(cfg->BootWait)));
    // A cancel ends the wait; the runner stops after this step.
    static_cast<void>(common::PauseUnlessCancelled(state, std::chrono::nanoseconds(cfg->BootWait.Nanoseconds)));
  }
  return stagerun::StepContinue;
}

void stepRun::Cleanup(const stagerun::Bag& state) {
  // An empty path means that Run never got as far as starting a machine.
  if (vmxPath.empty()) return;
  auto ui = BagUi(state);
  auto driver = BagDriver(state);
  auto passed = Clock::now() - bootTime;
  // Only the rest of the grace period is waited: if it were 5 seconds and 2 had passed, the pause
  // would be 3. A cancel doesn't shorten it, since cleaning up after a cancel needs the time as
  // well.
  if (passed < CleanupGrace) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(CleanupGrace - passed);
    ui->Say(fmt::format("Waiting {} to give VMware time to clean up...", text::FormatDuration(left.count())));
    common::PauseEvenIfCancelled(left);
  }
  auto [running, err] = driver->IsRunning(vmxPath);
  // If the list can't be read, the machine is not stopped and the error is dropped.
  if (err || !running) return;
  ui->Say("Stopping virtual machine...");
  if (auto serr = driver->Stop(vmxPath)) ui->Error(fmt::format("Error stopping VM: {}", serr->Error()));
}

namespace {

// The MAC address of the VMX file, read anew on every attempt.
vardex::Result<std::string> MACFromVMX(const std::string& vmx_path) {
  std::ifstream in(vmx_path, std::ios::binary);
  if (!in) return {"", vardex::Errorf("open {}: {}", vmx_path, std::strerror(errno))};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  VMXData vmx = ParseVMX(text);
  // A set address goes before a generated one, and an empty value counts as absent, so the search
  // moves on to the next key.
  if (auto it = vmx.find("ethernet0.address"); it != vmx.end() && !it->second.empty()) return {it->second, nullptr};
  if (auto it = vmx.find("ethernet0.generatedAddress"); it != vmx.end() && !it->second.empty()) {
    return {it->second, nullptr};
  }
  return {"", vardex::MakeError("couldn't find MAC address in VMX")};
}

// The guest's address from the DHCP lease of its MAC address; each failure
// is logged and ends the attempt.
std::optional<common::SSHAddress> GuestAddress(const std::string& vmx_path, uint16_t port) {
  base::LogLine("Lookup up IP information...");
  auto [mac, merr] = MACFromVMX(vmx_path);
  if (merr) {
    base::Logf("Can't lookup via DHCP lease: {}", merr->Error());
    return std::nullopt;
  }
  auto [ip, lerr] = DHCPLeaseGuestLookup("vmnet8", mac).GuestIP();
  if (lerr) {
    base::Logf("IP lookup failed: {}", lerr->Error());
    return std::nullopt;
  }
  // An empty address without an error means that the guest has no usable lease yet, which is
  // normal early in the boot; it is logged apart from a lookup that failed.
  if (ip.empty()) {
    base::LogLine("No lease for the machine's MAC address yet.");
    return std::nullopt;
  }
  base::Logf("Detected IP: {}", ip);
  return common::SSHAddress{ip, port};
}

}  // namespace

stagerun::StepAction stepWaitForSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  // Checked before the cast to uint16_t below, which would silently cut a larger number down to
  // another port.
  if (auto err = common::CheckSSHPort(cfg->SSHPort)) return Fail(state, err);
  auto opts = common::PasswordSSHOptions(cfg->SSHUser, cfg->SSHPassword, AttemptPause);
  // The path and port are captured by value, so the callback holds no reference to locals of Run.
  // It looks the address up afresh on each call and can thus find a lease that appears later.
  opts.address = [vmx_path = BagValue(state, kVMXPath), port = static_cast<uint16_t>(cfg->SSHPort)](int) {
    return GuestAddress(vmx_path, port);
  };
  opts.dial_timeout = DialTimeout;
  opts.handshake_limit = 10;
  opts.handshake_failed_log = "SSH handshake err: ";
  connector_.Start(ui, std::move(opts));
  return common::AwaitSSH(state, *ui, connector_, cfg->SSHWaitTimeout);
}

// Run leaves the connector open on success and on time-out alike; this is where it is closed.
void stepWaitForSSH::Cleanup(const stagerun::Bag&) { connector_.Close(); }

}  // namespace vmware
