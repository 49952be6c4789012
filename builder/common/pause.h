// The one pause of every builder step. A pause ends early when the run is
// cancelled (the bag holds "cancelled"), unless its call says that no
// cancel may cut it short.
#pragma once

#include <chrono>

#include "stagerun/state_bag.h"

namespace common {

enum class Paused {
  kElapsed,    // the whole time went by
  kCancelled,  // the run was cancelled first (or already)
};

// Waits d, or until the run is cancelled.
[[nodiscard]] Paused PauseUnlessCancelled(const stagerun::Bag& state, std::chrono::nanoseconds d);

// Waits d whatever happens: for a clean-up that needs the time even after a
// cancel.
void PauseEvenIfCancelled(std::chrono::nanoseconds d);

}  // namespace common
