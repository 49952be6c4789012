// The step runner a builder holds while its build runs, so that Cancel,
// which comes on another thread, reaches it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace common {

class StepRunnerSlot {
 public:
  // Runs steps on state, pausing between them through ui when debug is set.
  // A Cancel of this run calls on_cancel, if given, before the runner's.
  void Run(std::vector<std::shared_ptr<stagerun::Step>> steps, const stagerun::Bag& state, bool debug,
           std::shared_ptr<vardex::Ui> ui, std::function<void()> on_cancel = {}) EXCLUDES(mu_);
  // Logs "Cancelling the step runner..." and cancels the run, once one has
  // started; returns when its clean-ups are over.
  void Cancel() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::shared_ptr<stagerun::Runner> runner_ GUARDED_BY(mu_);
  std::function<void()> on_cancel_ GUARDED_BY(mu_);
};

// How an ISO build's steps ended: the error under "error", else "Build was
// cancelled." or "Build was halted."; null when they all went through.
vardex::Error RunOutcome(const stagerun::Bag& state);

}  // namespace common
