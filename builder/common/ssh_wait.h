// The SSH waits of the four builders: a connection worker that dials the
// guest and runs the handshake again and again, pausing between attempts,
// and the step's wait for it, the time-out or a cancelled run. What the
// builders do differently (address, dial, texts, timings, how many failed
// handshakes are retried) comes in through SSHConnectOptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/socket.h"
#include "builder/common/pause.h"
#include "communicator/ssh/comm.h"
#include "confbind/confbind.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace common {

// Shared by the step and its worker: the give-up and the worker's result.
struct SSHWaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool cancel = false;  // the step gave up: the worker ends at its next check
  bool done = false;    // the worker's result is in
  std::shared_ptr<vardex::Communicator> comm;
  vardex::Error err;
  // The connection under comm, set just before the hand-over.
  std::shared_ptr<base::Socket> conn;

  // Worker: waits d, or less once the step gives up (cancel is set).
  Paused Pause(std::chrono::nanoseconds d);
  // Ends the worker's pauses and waits.
  void Cancel();
};

struct SSHAddress {
  std::string host;
  uint16_t port = 0;
};

struct SSHConnectOptions {
  ssh::ClientConfig client;
  // Said by the worker as it starts; empty: nothing.
  std::string headline;
  // The pause between two attempts, and whether one comes before the first.
  std::chrono::milliseconds pause{5000};
  bool pause_first = false;
  // Where attempt n (from 1) dials; no value: the attempt ends there (the
  // lookup logged why) and the next one follows.
  std::function<std::optional<SSHAddress>(int attempt)> address;
  // The limit of one dial; zero: the system's.
  std::chrono::milliseconds dial_timeout{0};
  // Replaces the dial; stop() turns true once the wait gave up.
  std::function<vardex::Result<base::Socket>(const std::string& host, uint16_t port, const std::function<bool()>& stop)>
      dial;
  // The longest a handshake may take before the next attempt; zero: no
  // limit.
  std::chrono::milliseconds handshake_timeout{0};
  // The failed handshake that ends the wait with its error; 0: none does.
  int handshake_limit = 0;

  // Log lines (a prefix where the error's text follows); empty: none.
  std::string cancelled_log;          // the worker ends on the give-up
  std::string dial_failed_log;        // + the dial's error
  std::string handshake_log;          // before each handshake
  std::string handshake_timeout_log;  // the handshake took too long
  std::string handshake_failed_log;   // + the handshake's error
  std::string connected_log;
  // Said on success; empty: nothing.
  std::string connected_say;
};

// The guest's SSH port as configured: null when it names a TCP port, else
// the error every builder's SSH step fails with, before anything uses it.
template <typename Int>
vardex::Error CheckSSHPort(Int port) {
  if (port >= 1 && port <= 65535) return nullptr;
  return vardex::Errorf("ssh_port {} is not between 1 and 65535", port);
}

// What the ISO builders' waits share: password authentication, the
// headline, a pause before every attempt (the first too), and the texts
// of a give-up, a failed dial and a success.
SSHConnectOptions PasswordSSHOptions(const std::string& user, const std::string& password,
                                     std::chrono::milliseconds pause);

// How a wait ended.
struct SSHWaitResult {
  enum Kind { kConnected, kFailed, kTimedOut, kCancelled } kind;
  std::shared_ptr<vardex::Communicator> comm;  // kConnected
  vardex::Error err;                           // kFailed: the worker's error
};

// Owns the worker thread: it never outlives this object, and a connection
// that an attempt opens after the give-up is closed by that attempt.
class SSHConnector {
 public:
  ~SSHConnector();

  // Starts the worker; ui takes the headline and the connected text.
  void Start(std::shared_ptr<vardex::Ui> ui, SSHConnectOptions options);

  // Waits for the worker's result, the time-out or a cancelled run, looked
  // for every check ("Interrupt detected, quitting waiting for SSH."
  // logged). A time-out or a cancel makes the worker give up but does not
  // wait for it.
  SSHWaitResult Wait(const stagerun::Bag& state, confbind::Duration timeout,
                     std::chrono::milliseconds check = std::chrono::seconds(1));

  // Makes the worker give up (an attempt under way is woken) and joins it.
  void Stop();
  // Stop, then closes the connection under the communicator, if any; this
  // ends the communicator's duplicate too.
  void Close();

  std::shared_ptr<SSHWaitSlot> Slot() const { return slot_; }

 private:
  std::shared_ptr<SSHWaitSlot> slot_;
  std::thread worker_;
};

// The wait of the ISO builders: logs "Waiting for SSH, up to timeout: %s",
// then waits (an error: "Error waiting for SSH: %s" shown, halt; a
// communicator: put under "communicator"; the time-out: "Timeout waiting for SSH."
// shown, halt; a cancelled run: halt). Nothing is stored under "error".
unsigned AwaitSSH(const stagerun::Bag& state, vardex::Ui& ui, SSHConnector& connector, confbind::Duration timeout);

// The wait of the cloud builders: logs "Waiting up to %s for SSH
// connection", then waits (an error: fail with "Error connecting to SSH:
// %s"; the time-out: fail with "Timeout waiting for SSH to become
// available."; a cancelled run: halt without an error). fail stores,
// shows and halts as the builder does.
unsigned AwaitSSHConnection(const stagerun::Bag& state, SSHConnector& connector, confbind::Duration timeout,
                            const std::function<unsigned(vardex::Error)>& fail,
                            std::chrono::milliseconds check = std::chrono::seconds(1));

}  // namespace common
