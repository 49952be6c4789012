/*
 * Holds a run at a step until the user answers or the state is marked cancelled: a detached thread
 * blocks in Ask while the calling thread watches for either event.
 */
#include <chrono>
#include <condition_variable>

#include "base/log.h"
#include "base/thread.h"
#include "builder/virtualbox/steps.h"

namespace virtualbox {

stagerun::DebugPauseFn DebugPauseFn(std::shared_ptr<vardex::Ui> ui) {
  return [ui](stagerun::DebugLocation location, const std::string& name, const stagerun::Bag& state) {
    std::string message =
        fmt::format("Pausing {} step '{}'. Press any key to continue.", stagerun::LocationText(location), name);
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool answered = false;
    };
    // Shared ownership keeps the mutex and flag alive for the asking thread after a cancelled wait
    // has returned.
    auto slot = std::make_shared<Slot>();
    // The question may stay open after a cancellation; the thread ends
    // when the user answers.
    base::StartDetached([ui, slot, message] {
      auto [answer, err] = ui->Ask(message);
      if (err) base::Logf("Error asking for input: {}", err->Error());
      // A failed Ask also counts as an answer, so an input error resumes the run instead of
      // holding it.
      std::lock_guard lock(slot->mu);
      slot->answered = true;
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    // Cancellation does not signal cv, so the wait wakes after 100 ms to look at the state.
    while (!slot->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return slot->answered; })) {
      if (state->Has(stagerun::kCancelled)) return;
    }
  };
}

}  // namespace virtualbox
