// The step that hands the SSH communicator to the build's provisioners
// through the provision hook; the same in every builder.
#pragma once

#include "stagerun/runner.h"

namespace common {

// Logs "Running the provision hook" and runs the hook under "hook" with the
// Ui under "ui", the communicator under "communicator" and no data. A hook
// error is stored under "error" as it is (the provisioners showed their
// own output) and the step halts.
class stepProvision : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

}  // namespace common
