#include "builder/common/pause.h"

#include <thread>

namespace common {

Paused PauseUnlessCancelled(const stagerun::Bag& state, std::chrono::nanoseconds d) {
  // The bag wakes the wait as soon as the runner writes "cancelled".
  return state->WaitFor(stagerun::kCancelled, d) ? Paused::kCancelled : Paused::kElapsed;
}

void PauseEvenIfCancelled(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace common
