// Waiting for SSH through the forwarded port, and the shutdown.
#include <chrono>

#include "base/log.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"
#include "communicator/ssh/comm.h"

namespace virtualbox {

stagerun::StepAction stepWaitForSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto opts = common::PasswordSSHOptions(cfg->SSHUser, cfg->SSHPassword, AttemptPause);
  auto port = static_cast<uint16_t>(BagValue(state, kSSHHostPort));
  opts.address = [port](int) { return common::SSHAddress{"127.0.0.1", port}; };
  opts.dial_timeout = std::chrono::seconds(5);
  opts.handshake_timeout = HandshakeTimeout;
  opts.handshake_timeout_log = "SSH handshake timeout. Trying again.";
  opts.handshake_failed_log = "SSH connection fail: ";
  connector_.Start(ui, std::move(opts));
  return common::AwaitSSH(state, *ui, connector_, cfg->SSHWaitTimeout);
}

void stepWaitForSSH::Cleanup(const stagerun::Bag&) { connector_.Close(); }

stagerun::StepAction stepShutdown::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto driver = BagDriver(state);
  std::string vm = BagValue(state, kVMName);
  if (!cfg->ShutdownCommand.empty()) {
    auto comm = state->Lookup(kCommunicator).value_or(nullptr);
    auto still_running = [&] {
      auto [running, err] = driver->IsRunning(vm);
      return !err && running;
    };
    // A cancelled run leaves the power-off to the run step's clean-up.
    auto out = common::GracefulShutdown(state, *ui, comm, cfg->ShutdownCommand, cfg->ShutdownTimeout, still_running);
    if (out.halted) return stagerun::StepHalt;
    if (out.err) return Fail(state, out.err);
  } else {
    ui->Say("Halting the virtual machine...");
    if (auto err = driver->Stop(vm)) return Fail(state, vardex::Errorf("Error stopping VM: {}", err->Error()));
  }
  base::LogLine("VM shut down.");
  return stagerun::StepContinue;
}

}  // namespace virtualbox
