#include "builder/common/shutdown.h"

#include <chrono>

#include "base/log.h"
#include "builder/common/pause.h"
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
  auto deadline = Clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds);
  while (running()) {
    if (Clock::now() >= deadline) return {vardex::MakeError("Timeout while waiting for machine to shut down.")};
    if (PauseUnlessCancelled(state, std::chrono::seconds(1)) == Paused::kCancelled) return {nullptr, true};
  }
  return {};
}

}  // namespace common
