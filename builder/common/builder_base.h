// What the four builders share: Prepare and Run take turns, Cancel reaches
// the run's step runner without one, and each run starts from a bag
// holding its own copy of the configuration, the hook and the Ui. A
// builder adds its configuration, checks, steps and texts.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "builder/common/state_keys.h"
#include "builder/common/step_runner.h"
#include "confbind/confbind.h"
#include "stagerun/runner.h"
#include "vardex/core.h"
#include "vardex/turns.h"

namespace common {

// Record is the builder's configuration record (with a VardexDebug field);
// Seams is what tests replace, fixed at construction.
template <typename Record, typename Seams>
class BuilderBase : public vardex::Builder {
 public:
  explicit BuilderBase(Seams seams) : seams_(std::move(seams)) {}

  // Takes no turn: it must reach the Run that holds one.
  void Cancel() final { runner_.Cancel(); }

  // Decodes every value into the record (a decoding problem ends Prepare at
  // once), then fills the builder's defaults and runs its checks.
  vardex::Error Prepare(const std::vector<vardex::Value>& raws) final {
    vardex::Turn turn(turns_);
    for (const auto& raw : raws) {
      if (auto err = confbind::Decode(raw, &config_)) return err;
    }
    return prepared(config_, raws);
  }

  vardex::Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui,
                                                        std::shared_ptr<vardex::Hook> hook,
                                                        std::shared_ptr<vardex::Cache> cache) final {
    vardex::Turn turn(turns_);
    auto cfg = std::make_shared<const Record>(config_);
    auto state = std::make_shared<stagerun::StateBag>();
    state->Put(keys::kConfig<Record>, cfg);
    state->Put(keys::kHook, std::move(hook));
    state->Put(keys::kUi, std::move(ui));
    return run(*cfg, state, std::move(cache));
  }

  // The decoded configuration (after Prepare).
  const Record& Config() const NO_THREAD_SAFETY_ANALYSIS { return config_; }

 protected:
  // Defaults and checks, on the record decoded from raws.
  virtual vardex::Error prepared(Record& c, const std::vector<vardex::Value>& raws) REQUIRES(turns_) = 0;
  // Adds the builder's own entries to state, runs its steps (runSteps) and
  // makes the result; c is the run's copy of the record.
  virtual vardex::Result<std::shared_ptr<vardex::Artifact>> run(const Record& c, const stagerun::Bag& state,
                                                                std::shared_ptr<vardex::Cache> cache)
      REQUIRES(turns_) = 0;

  // Runs steps on state, pausing between them when c asks for debugging. A
  // Cancel of this run calls on_cancel, if given, before the runner's.
  void runSteps(const Record& c, std::vector<std::shared_ptr<stagerun::Step>> steps, const stagerun::Bag& state,
                std::function<void()> on_cancel = {}) REQUIRES(turns_) {
    runner_.Run(std::move(steps), state, c.VardexDebug, BagValue(state, keys::kUi), std::move(on_cancel));
  }

  const Seams seams_;
  // Prepare and Run one at a time; what the builder sets in Prepare for its
  // Run is GUARDED_BY it.
  vardex::Turns turns_;

 private:
  Record config_ GUARDED_BY(turns_);
  StepRunnerSlot runner_;
};

}  // namespace common
