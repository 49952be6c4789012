/*
 * Connects to the guest on a worker thread while the step waits for the outcome. The worker
 * repeats address, dial and handshake until a connection succeeds, the handshake limit is reached
 * or cancel is set, and leaves a success or final error in the slot. Wait reads that result, or
 * sets cancel on a time-out or cancelled run and returns without joining. The slot's mutex guards
 * the shared fields, and its one condition variable wakes both sides. Start must come before Wait,
 * and Close last, since it ends the connection the communicator uses.
 */
#include "builder/common/ssh_wait.h"

#include "base/log.h"
#include "base/thread.h"
#include "builder/common/state_keys.h"
#include "stagerun/runner.h"
#include "text/duration.h"

namespace common {

using Clock = std::chrono::steady_clock;

// Returns at once when cancel is already set, so a give-up before the pause is not missed.
Paused SSHWaitSlot::Pause(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, d, [&] { return cancel; }) ? Paused::kCancelled : Paused::kElapsed;
}

void SSHWaitSlot::Cancel() {
  std::lock_guard lock(mu);
  cancel = true;
  cv.notify_all();
}

namespace {

// One attempt's handshake, written once by its thread.
struct Handshake {
  // Set under the slot's mutex together with comm and err, after ssh::New has returned.
  bool done = false;
  std::shared_ptr<vardex::Communicator> comm;
  vardex::Error err;
};

void CloseSocket(const std::shared_ptr<base::Socket>& conn) {
  conn->Shutdown();  // ends the communicator's duplicate too
  conn->Close();
}

void LogIfSet(const std::string& line) {
  if (!line.empty()) base::LogLine(line);
}

void Worker(const std::shared_ptr<SSHWaitSlot>& slot, const std::shared_ptr<vardex::Ui>& ui,
            const SSHConnectOptions& opts) {
  // Takes slot->mu, so it must not be called while that lock is held.
  auto stopped = [&] {
    std::lock_guard lock(slot->mu);
    return slot->cancel;
  };
  auto finish = [&](std::shared_ptr<vardex::Communicator> comm, vardex::Error err) {
    std::lock_guard lock(slot->mu);
    slot->done = true;
    slot->comm = std::move(comm);
    slot->err = std::move(err);
    slot->cv.notify_all();
  };

  if (!opts.headline.empty()) ui->Say(opts.headline);
  int handshake_failures = 0;
  for (int attempt = 1;; ++attempt) {
    // A first attempt without pause_first only looks at the flag; the others sleep first, which
    // also spaces out the retries after each continue below.
    bool gave_up = (attempt > 1 || opts.pause_first) ? slot->Pause(opts.pause) == Paused::kCancelled : stopped();
    if (gave_up) return LogIfSet(opts.cancelled_log);

    auto address = opts.address(attempt);
    if (!address) continue;
    auto [sock, derr] = opts.dial ? opts.dial(address->host, address->port, stopped)
                                  : base::Socket::Dial(address->host, address->port, opts.dial_timeout, stopped);
    if (derr) {
      // A dial that the give-up cut short is no failure of the guest's.
      if (!stopped() && !opts.dial_failed_log.empty()) base::LogLine(opts.dial_failed_log + derr->Error());
      continue;
    }
    auto conn = std::make_shared<base::Socket>(std::move(sock));
    if (stopped()) {
      CloseSocket(conn);  // nobody takes a connection made after the give-up
      return LogIfSet(opts.cancelled_log);
    }

    // The handshake runs on a thread of its own, so that its time limit and
    // the give-up end it: shutting the socket down wakes a handshake that
    // waits for the guest.
    LogIfSet(opts.handshake_log);
    auto handshake = std::make_shared<Handshake>();
    std::thread handshaker = base::StartThread([slot, conn, client = opts.client, handshake] {
      // Runs without the lock, so the worker can time it and the step can set cancel meanwhile.
      auto [comm, err] = ssh::New(*conn, client);
      std::lock_guard lock(slot->mu);
      handshake->done = true;
      handshake->comm = std::move(comm);
      handshake->err = std::move(err);
      slot->cv.notify_all();
    });
    bool timed_out = false;
    {
      std::unique_lock lock(slot->mu);
      auto answered = [&] { return handshake->done || slot->cancel; };
      if (opts.handshake_timeout.count() > 0) {
        timed_out = !slot->cv.wait_for(lock, opts.handshake_timeout, answered);
      } else {
        slot->cv.wait(lock, answered);
      }
      // Unanswered here means the time limit or a give-up; without the shutdown the join below
      // could block for as long as the guest stays silent.
      if (!handshake->done) conn->Shutdown();
    }
    if (timed_out) LogIfSet(opts.handshake_timeout_log);
    handshaker.join();

    // After the join the handshake's fields can be read without the lock.
    if (handshake->err) {
      CloseSocket(conn);
      if (!opts.handshake_failed_log.empty()) base::LogLine(opts.handshake_failed_log + handshake->err->Error());
      if (stopped()) return LogIfSet(opts.cancelled_log);
      if (timed_out) continue;
      // With a limit of 3, two failures are retried and the third ends the wait with its error;
      // timed-out handshakes have already gone on and do not count.
      if (opts.handshake_limit > 0 && ++handshake_failures >= opts.handshake_limit) {
        return finish(nullptr, handshake->err);
      }
      continue;
    }
    if (timed_out) {
      CloseSocket(conn);  // a late success is never read
      continue;
    }
    bool taken;
    {
      // Checking cancel and storing conn under one lock leaves no gap: either the give-up came
      // first and the worker closes the connection, or Close finds it in the slot.
      std::lock_guard lock(slot->mu);
      taken = !slot->cancel;
      if (taken) slot->conn = conn;  // from here on the clean-up closes it
    }
    if (!taken) {
      CloseSocket(conn);
      handshake->comm.reset();
      return LogIfSet(opts.cancelled_log);
    }
    LogIfSet(opts.connected_log);
    if (!opts.connected_say.empty()) ui->Say(opts.connected_say);
    return finish(handshake->comm, nullptr);
  }
}

}  // namespace

// Leaves address to the caller, who must set it before Start. The handshake limits stay at zero,
// so failed handshakes are retried until the give-up.
SSHConnectOptions PasswordSSHOptions(const std::string& user, const std::string& password,
                                     std::chrono::milliseconds pause) {
  SSHConnectOptions opts;
  opts.client.User = user;
  opts.client.Auth.emplace_back(ssh::Password(password));
  opts.headline = "Waiting for SSH to become available...";
  opts.pause = pause;
  opts.pause_first = true;
  opts.cancelled_log = "SSH wait cancelled. Exiting loop.";
  opts.dial_failed_log = "TCP connection to SSH ip/port failed: ";
  opts.connected_say = "Connected via SSH!";
  return opts;
}

SSHConnector::~SSHConnector() { Stop(); }

void SSHConnector::Start(std::shared_ptr<vardex::Ui> ui, SSHConnectOptions options) {
  // An earlier worker has to be joined first: assigning to a std::thread that is still joinable
  // ends the process.
  Stop();
  slot_ = std::make_shared<SSHWaitSlot>();
  worker_ =
      base::StartThread([slot = slot_, ui = std::move(ui), opts = std::move(options)] { Worker(slot, ui, opts); });
}

SSHWaitResult SSHConnector::Wait(const stagerun::Bag& state, confbind::Duration timeout,
                                 std::chrono::milliseconds check) {
  auto deadline = Clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds);
  std::unique_lock lock(slot_->mu);
  while (true) {
    // Sleeps no longer than the time left: with a check of 1 s and 300 ms to go, it wakes after
    // 300 ms.
    auto until = std::min<Clock::time_point>(Clock::now() + check, deadline);
    slot_->cv.wait_until(lock, until, [&] { return slot_->done; });
    // Looked at before the deadline and the cancel, so a result that is already in wins over both.
    if (slot_->done) {
      if (slot_->err) return {SSHWaitResult::kFailed, nullptr, slot_->err};
      return {SSHWaitResult::kConnected, slot_->comm, nullptr};
    }
    if (Clock::now() >= deadline) {
      slot_->cancel = true;
      slot_->cv.notify_all();
      return {SSHWaitResult::kTimedOut, nullptr, nullptr};
    }
    if (state->Has(stagerun::kCancelled)) {
      slot_->cancel = true;
      slot_->cv.notify_all();
      lock.unlock();
      base::LogLine("Interrupt detected, quitting waiting for SSH.");
      return {SSHWaitResult::kCancelled, nullptr, nullptr};
    }
  }
}

void SSHConnector::Stop() {
  // The flag must be set before the join, or a worker in mid-pause would go on trying. A repeated
  // call finds nothing to join.
  if (slot_) slot_->Cancel();
  if (worker_.joinable()) worker_.join();
}

void SSHConnector::Close() {
  Stop();
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  if (slot_->conn) {
    CloseSocket(slot_->conn);
    // Lets a second Close find nothing to close.
    slot_->conn.reset();
  }
}

unsigned AwaitSSH(const stagerun::Bag& state, vardex::Ui& ui, SSHConnector& connector, confbind::Duration timeout) {
  base::Logf("Waiting for SSH, up to timeout: {}", text::FormatDuration(timeout));
  auto result = connector.Wait(state, timeout);
  switch (result.kind) {
    case SSHWaitResult::kConnected:
      state->Put(keys::kCommunicator, result.comm);
      return stagerun::StepContinue;
    case SSHWaitResult::kFailed:
      ui.Error(fmt::format("Error waiting for SSH: {}", result.err->Error()));
      return stagerun::StepHalt;
    case SSHWaitResult::kTimedOut:
      ui.Error("Timeout waiting for SSH.");
      return stagerun::StepHalt;
    case SSHWaitResult::kCancelled:
      break;
  }
  return stagerun::StepHalt;
}

unsigned AwaitSSHConnection(const stagerun::Bag& state, SSHConnector& connector, confbind::Duration timeout,
                            const std::function<unsigned(vardex::Error)>& fail, std::chrono::milliseconds check) {
  base::Logf("Waiting up to {} for SSH connection", text::FormatDuration(timeout));
  auto result = connector.Wait(state, timeout, check);
  switch (result.kind) {
    case SSHWaitResult::kConnected:
      state->Put(keys::kCommunicator, result.comm);
      return stagerun::StepContinue;
    case SSHWaitResult::kFailed:
      return fail(vardex::Errorf("Error connecting to SSH: {}", result.err->Error()));
    case SSHWaitResult::kTimedOut:
      return fail(vardex::MakeError("Timeout waiting for SSH to become available."));
    case SSHWaitResult::kCancelled:
      break;
  }
  // Only a cancelled wait gets here, without calling fail.
  return stagerun::StepHalt;
}

}  // namespace common
