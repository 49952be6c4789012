/*
 * Stops the machine by a guest command followed by polling, or by the driver's hard stop when no
 * command is set. GracefulShutdown only reports how the wait ended; ShutDown turns that into the
 * step's action and message.
 */
#include "builder/common/shutdown.h"

#include <chrono>

#include "base/log.h"
#include "builder/common/pause.h"
#include "builder/common/step_bag.h"
#include "text/duration.h"

namespace common {

ShutdownOutcome GracefulShutdown(const stagerun::Bag& state, vardex::Ui& ui,
                                 const std::shared_ptr<vardex::Communicator>& comm, const std::string& command,
                                 confbind::Duration timeout, const std::function<bool()>& running) {
  using Clock = std::chrono::steady_clock;
  ui.Say("Gracefully halting virtual machine...");
  base::Logf("Executing shutdown command: {}", command);
  auto cmd = std::make_shared<vardex::RemoteCmd>();
  cmd->Command = command;
  if (auto err = comm->Start(cmd)) return {vardex::Errorf("Failed to send shutdown command: {}", err->Error())};
  cmd->Wait();
  base::Logf("Waiting max {} for shutdown to complete", text::FormatDuration(timeout));
  // The clock starts after the command's Wait returns, so the time spent there does not count
  // towards timeout.
  auto deadline = Clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds);
  // The machine is polled before the deadline is looked at, so one that is already off passes even
  // with a zero timeout.
  while (running()) {
    if (Clock::now() >= deadline) return {vardex::MakeError("Timeout while waiting for machine to shut down.")};
    if (PauseUnlessCancelled(state, std::chrono::seconds(1)) == Paused::kCancelled) return {nullptr, true};
  }
  return {};
}

stagerun::StepAction ShutDown(const stagerun::Bag& state, const std::string& command, confbind::Duration timeout,
                              const ShutdownMachine& machine, const std::string& halt_say) {
  auto ui = BagUi(state);
  if (!command.empty()) {
    auto still_running = [&] {
      auto [running, err] = machine.isRunning();
      return !err && running;
    };
    auto out = GracefulShutdown(state, *ui, BagValue(state, keys::kCommunicator), command, timeout, still_running);
    // A cancelled wait carries no error, so without this test it would go on as a finished
    // shutdown.
    if (out.halted) return stagerun::StepHalt;
    if (out.err) return Fail(state, out.err);
  } else {
    if (!halt_say.empty()) ui->Say(halt_say);
    if (auto err = machine.stop()) return Fail(state, vardex::Errorf("Error stopping VM: {}", err->Error()));
  }
  base::LogLine("VM shut down.");
  return stagerun::StepContinue;
}

}  // namespace common
