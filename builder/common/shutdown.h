// The graceful halt of the ISO builders: the configured shutdown command
// run over the communicator, then a wait for the machine to stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "confbind/confbind.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace common {

struct ShutdownOutcome {
  vardex::Error err;    // what the step fails with
  bool halted = false;  // a cancelled run ended the wait
};

// Says "Gracefully halting virtual machine...", runs command and waits up to
// timeout, polling running() each second ("Timeout while waiting for machine
// to shut down." past it). A poll that errs counts as stopped. A cancelled
// run ends the wait, leaving the stop to the clean-up.
ShutdownOutcome GracefulShutdown(const stagerun::Bag& state, vardex::Ui& ui,
                                 const std::shared_ptr<vardex::Communicator>& comm, const std::string& command,
                                 confbind::Duration timeout, const std::function<bool()>& running);

}  // namespace common
