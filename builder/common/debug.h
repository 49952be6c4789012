// The debug pause of the builders: asks through the build's Ui and gives
// up waiting once the run is cancelled.
#pragma once

#include <memory>

#include "stagerun/runner.h"
#include "vardex/core.h"

namespace common {

// The question is asked on a thread of its own; the callback returns on
// the answer, or within about 100 ms of "cancelled" appearing in the bag
// (the question then stays open and its answer is dropped).
stagerun::DebugPauseFn StagerunDebugFn(std::shared_ptr<vardex::Ui> ui);

}  // namespace common
