#include "builder/common/ssh_wait.h"

#include <thread>

#include "base/log.h"
#include "stagerun/runner.h"
#include "text/duration.h"

namespace common {

using Clock = std::chrono::steady_clock;

bool SSHWaitSlot::Pause(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu);
  return PauseLocked(lock, d);
}

bool SSHWaitSlot::PauseLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) {
  cv.wait_for(lock, d, [&] { return cancel; });
  return cancel;
}

void SSHWaitSlot::Finish(std::shared_ptr<vardex::Communicator> c, vardex::Error e) {
  std::lock_guard lock(mu);
  done = true;
  comm = std::move(c);
  err = std::move(e);
  cv.notify_all();
}

void SSHWaitSlot::Cancel() {
  std::lock_guard lock(mu);
  cancel = true;
  cv.notify_all();
}

void SSHSocketSlot::CloseConnLocked() {
  if (!conn) return;
  conn->Shutdown();
  conn->Close();
  conn.reset();
}

unsigned AwaitSSH(const stagerun::Bag& state, vardex::Ui& ui, SSHWaitSlot& slot, confbind::Duration timeout,
                  const std::string& key) {
  base::Logf("Waiting for SSH, up to timeout: {}", text::FormatDuration(timeout));
  auto deadline = Clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds);
  std::unique_lock lock(slot.mu);
  while (true) {
    auto until = std::min(Clock::now() + std::chrono::seconds(1), deadline);
    slot.cv.wait_until(lock, until, [&] { return slot.done; });
    if (slot.done) {
      if (slot.err) {
        std::string text = slot.err->Error();
        lock.unlock();
        ui.Error(fmt::format("Error waiting for SSH: {}", text));
        return stagerun::StepHalt;
      }
      state->Put(key, slot.comm);
      return stagerun::StepContinue;
    }
    if (Clock::now() >= deadline) {
      slot.cancel = true;
      slot.cv.notify_all();
      lock.unlock();
      ui.Error("Timeout waiting for SSH.");
      return stagerun::StepHalt;
    }
    if (state->Has(stagerun::kCancelled)) {
      slot.cancel = true;
      slot.cv.notify_all();
      lock.unlock();
      base::LogLine("Interrupt detected, quitting waiting for SSH.");
      return stagerun::StepHalt;
    }
  }
}

bool SleepUnlessCancelled(const stagerun::Bag& state, std::chrono::nanoseconds d) {
  auto end = Clock::now() + d;
  while (true) {
    if (state->Has(stagerun::kCancelled)) return true;
    auto now = Clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(250)));
  }
}

}  // namespace common
