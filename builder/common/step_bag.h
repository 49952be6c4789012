// The state-bag entries every builder's steps share: the run's Ui under
// "ui" and the error that stopped the run under "error".
#pragma once

#include <memory>

#include "base/error.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace common {

std::shared_ptr<vardex::Ui> BagUi(const stagerun::Bag& state);
// Stored under "error", shown through the Ui's Error, halt.
stagerun::StepAction Fail(const stagerun::Bag& state, vardex::Error err);
// Stored only, halt.
stagerun::StepAction Store(const stagerun::Bag& state, vardex::Error err);
// The error under "error", null when there is none.
vardex::Error StoredError(const stagerun::Bag& state);

}  // namespace common
