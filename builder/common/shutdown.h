// The shutdown step of the ISO builders: the configured shutdown command
// run over the communicator, then a wait for the machine to stop; without
// a command, the driver's hard stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "builder/common/state_keys.h"
#include "confbind/confbind.h"
#include "stagerun/runner.h"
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

// The machine the step stops: whether it still runs, and the hard stop.
struct ShutdownMachine {
  std::function<vardex::Result<bool>()> isRunning;
  std::function<vardex::Error()> stop;
};

// The step's run: GracefulShutdown when command is set (a cancel halts, the
// machine left to the run step's clean-up), else halt_say (when set) and
// the hard stop, failing with "Error stopping VM: %s"; then logs "VM shut
// down.".
stagerun::StepAction ShutDown(const stagerun::Bag& state, const std::string& command, confbind::Duration timeout,
                              const ShutdownMachine& machine, const std::string& halt_say);

// The step for a builder whose record holds ShutdownCommand and
// ShutdownTimeout, and whose driver names its machine by the text under
// machine_key.
template <typename Config, typename Driver>
class ConfigShutdownStep : public stagerun::Step {
 public:
  ConfigShutdownStep(stagerun::Key<std::shared_ptr<Driver>> driver_key, stagerun::Key<std::string> machine_key,
                     std::string halt_say)
      : driverKey_(driver_key), machineKey_(machine_key), haltSay_(std::move(halt_say)) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override {
    auto cfg = BagConfig<Config>(state);
    auto driver = BagValue(state, driverKey_);
    std::string name = BagValue(state, machineKey_);
    ShutdownMachine machine{[=] { return driver->IsRunning(name); }, [=] { return driver->Stop(name); }};
    return ShutDown(state, cfg->ShutdownCommand, cfg->ShutdownTimeout, machine, haltSay_);
  }
  void Cleanup(const stagerun::Bag&) override {}

 private:
  stagerun::Key<std::shared_ptr<Driver>> driverKey_;
  stagerun::Key<std::string> machineKey_;
  std::string haltSay_;
};

}  // namespace common
