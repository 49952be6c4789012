// What the SSH waits of the ISO builders share: the connection worker's
// pauses, which a give-up ends at once, and the step's wait for the
// worker, the time-out or a cancelled run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/socket.h"
#include "confbind/confbind.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace common {

// Shared by the step and its worker, which may outlive a give-up by one
// attempt.
struct SSHWaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool cancel = false;  // the step gave up: the worker ends at its next check
  bool done = false;    // the worker's result is in
  std::shared_ptr<vardex::Communicator> comm;
  vardex::Error err;

  // Worker: waits d, or less once cancel is set; true when cancelled.
  bool Pause(std::chrono::nanoseconds d);
  // The same with mu already held by lock.
  bool PauseLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d);
  // Worker: hands over the result (one of the two).
  void Finish(std::shared_ptr<vardex::Communicator> comm, vardex::Error err);
  // Ends the worker's pauses.
  void Cancel();
};

// The slot of a wait whose worker dials the guest itself.
struct SSHSocketSlot : SSHWaitSlot {
  // The connection of the attempt under way, and the one under the
  // communicator.
  std::shared_ptr<base::Socket> attempt;
  std::shared_ptr<base::Socket> conn;

  // Closes conn, if any; shutting the socket down ends the communicator's
  // duplicate too. The caller holds mu.
  void CloseConnLocked();
};

// Step: logs "Waiting for SSH, up to timeout: %s", then waits for the
// worker's result (an error: "Error waiting for SSH: %s" shown, halt; a
// communicator: put under key), the time-out ("Timeout waiting for SSH."
// shown, halt) or a cancelled run, checked every second ("Interrupt
// detected, quitting waiting for SSH." logged, halt). Nothing is stored
// under "error".
unsigned AwaitSSH(const stagerun::Bag& state, vardex::Ui& ui, SSHWaitSlot& slot, confbind::Duration timeout,
                  const std::string& key);

// Sleeps d, ending within a quarter of a second once the bag holds
// "cancelled"; true when it ended that way.
bool SleepUnlessCancelled(const stagerun::Bag& state, std::chrono::nanoseconds d);

}  // namespace common
