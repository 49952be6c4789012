/*
 * Publishes the active step runner under a mutex so that a cancel from another thread can find it,
 * and afterwards turns the state bag into the build's final error.
 */
#include "builder/common/step_runner.h"

#include "base/log.h"
#include "builder/common/debug.h"
#include "builder/common/step_bag.h"

namespace common {

void StepRunnerSlot::Run(std::vector<std::shared_ptr<stagerun::Step>> steps, const stagerun::Bag& state, bool debug,
                         std::shared_ptr<vardex::Ui> ui, std::function<void()> on_cancel) {
  std::shared_ptr<stagerun::Runner> runner;
  if (debug)
    runner = std::make_shared<stagerun::DebugRunner>(std::move(steps), StagerunDebugFn(std::move(ui)));
  else
    runner = std::make_shared<stagerun::BasicRunner>(std::move(steps));
  {
    // Published before the steps start, so that a Cancel during them finds this runner; the lock
    // ends before Run, or Cancel would block until the run was over.
    base::MutexLock lock(mu_);
    runner_ = runner;
    on_cancel_ = std::move(on_cancel);
  }
  runner->Run(state);
}

void StepRunnerSlot::Cancel() {
  std::shared_ptr<stagerun::Runner> runner;
  std::function<void()> on_cancel;
  {
    base::MutexLock lock(mu_);
    runner = runner_;
    on_cancel = on_cancel_;
  }
  if (!runner) return;
  base::LogLine("Cancelling the step runner...");
  if (on_cancel) on_cancel();
  runner->Cancel();
}

vardex::Error RunOutcome(const stagerun::Bag& state) {
  // A stored error wins over the flags, because a failing step's own message says more than the
  // general texts.
  if (auto err = StoredError(state)) return err;
  if (state->Has(stagerun::kCancelled)) return vardex::MakeError("Build was cancelled.");
  if (state->Has(stagerun::kHalted)) return vardex::MakeError("Build was halted.");
  return nullptr;
}

}  // namespace common
