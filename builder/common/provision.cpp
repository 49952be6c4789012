/*
 * Runs the provision hook over the communicator, which an earlier step must have put into the bag,
 * and turns a hook error into the step's stored failure.
 */
#include "builder/common/provision.h"

#include "base/log.h"
#include "builder/common/state_keys.h"
#include "builder/common/step_bag.h"
#include "vardex/core.h"

namespace common {

stagerun::StepAction stepProvision::Run(const stagerun::Bag& state) {
  auto hook = BagValue(state, keys::kHook);
  auto comm = BagValue(state, keys::kCommunicator);
  base::LogLine("Running the provision hook");
  if (auto err = hook->Run(vardex::kHookProvision, BagUi(state), comm, vardex::Value())) return Store(state, err);
  return stagerun::StepContinue;
}

}  // namespace common
