#include "builder/common/provision.h"

#include "base/log.h"
#include "builder/common/step_bag.h"
#include "vardex/core.h"

namespace common {

stagerun::StepAction stepProvision::Run(const stagerun::Bag& state) {
  auto hook = state->Lookup<std::shared_ptr<vardex::Hook>>("hook").value_or(nullptr);
  auto comm = state->Lookup<std::shared_ptr<vardex::Communicator>>("communicator").value_or(nullptr);
  base::LogLine("Running the provision hook");
  if (auto err = hook->Run(vardex::kHookProvision, BagUi(state), comm, vardex::Value())) return Store(state, err);
  return stagerun::StepContinue;
}

}  // namespace common
