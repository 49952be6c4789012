/*
 * Builds a pause callback that asks its question on a detached thread and waits for the answer or
 * for the cancelled key in the state bag. The two threads share one heap-allocated slot guarded by
 * its mutex.
 */
#include "builder/common/debug.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/thread.h"

namespace common {
namespace {

// A hand-off slot of capacity 1: the asking thread never blocks on it.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
};

}  // namespace

stagerun::DebugPauseFn StagerunDebugFn(std::shared_ptr<vardex::Ui> ui) {
  return [ui](stagerun::DebugLocation location, const std::string& name, const stagerun::Bag& state) {
    std::string message =
        "Pausing " + stagerun::LocationText(location) + " step '" + name + "'. Press any key to continue.";
    // Shared ownership keeps the slot alive for the asking thread after a cancel has let the
    // callback return.
    auto slot = std::make_shared<AnswerSlot>();
    base::StartDetached([ui, slot, message] {
      auto [answer, err] = ui->Ask(message);
      if (err) {
        base::Logf("Error asking for input: {}", err->Error());
        // An empty answer still fills the slot, so a failed question ends the pause like a key
        // press.
        answer.clear();
      }
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->answer = answer;
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mu);
    for (;;) {
      // Nothing signals cv when the bag changes, hence the 100 ms limit on each wait.
      if (slot->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return slot->answer.has_value(); })) return;
      if (state->Has(stagerun::kCancelled)) return;
    }
  };
}

}  // namespace common
