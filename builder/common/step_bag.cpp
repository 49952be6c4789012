/*
 * Typed access to the run's shared entries: Fail and Store both record the error and halt, but
 * only Fail also shows it.
 */
#include "builder/common/step_bag.h"

#include "builder/common/state_keys.h"

namespace common {

std::shared_ptr<vardex::Ui> BagUi(const stagerun::Bag& state) { return BagValue(state, keys::kUi); }

stagerun::StepAction Fail(const stagerun::Bag& state, vardex::Error err) {
  state->Put(keys::kError, err);
  // Needs a Ui in the bag, since an absent one would be null here.
  BagUi(state)->Error(err->Error());
  return stagerun::StepHalt;
}

stagerun::StepAction Store(const stagerun::Bag& state, vardex::Error err) {
  state->Put(keys::kError, err);
  return stagerun::StepHalt;
}

vardex::Error StoredError(const stagerun::Bag& state) { return BagValue(state, keys::kError); }

}  // namespace common
