// Waiting for SSH on the instance: a dialer thread retries the TCP
// connection while the step watches the time-out and the cancellation.
#include <chrono>
#include <condition_variable>

#include "base/log.h"
#include "base/thread.h"
#include "builder/amazonebs/steps.h"
#include "communicator/ssh/comm.h"
#include "text/duration.h"

namespace amazonebs {

using Clock = std::chrono::steady_clock;

struct stepConnectSSH::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // Set by the dialer once a dial succeeded before the stop.
  std::shared_ptr<base::Socket> conn;
};

namespace {

// One handshake's result, written once by its thread.
struct Handshake {
  bool done = false;
  std::shared_ptr<vardex::Communicator> comm;
  vardex::Error err;
};

void Dialer(std::shared_ptr<stepConnectSSH::Shared> shared, std::shared_ptr<vardex::Ui> ui, std::string host, int port,
            stepConnectSSH::DialFn dial, std::chrono::milliseconds pause) {
  ui->Say("Connecting to the instance via SSH...");
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->stop) return;
    }
    base::Logf("Opening TCP conn for SSH to {}:{} (attempt {})", host, port, attempt);
    auto [sock, err] = dial(host, static_cast<uint16_t>(port));
    std::unique_lock lock(shared->mu);
    if (!err) {
      // A connection that comes after the step ended is nobody's.
      if (shared->stop) {
        lock.unlock();
        sock.Close();
        return;
      }
      shared->conn = std::make_shared<base::Socket>(std::move(sock));
      shared->cv.notify_all();
      return;
    }
    base::Logf("TCP connection to SSH failed: {}", err->Error());
    shared->cv.wait_for(lock, pause, [&] { return shared->stop; });
  }
}

}  // namespace

stepConnectSSH::stepConnectSSH(Timing timing, DialFn dial) : timing_(timing), dial_(std::move(dial)) {
  if (!dial_) {
    dial_ = [](const std::string& host, uint16_t port) { return base::Socket::Dial(host, port); };
  }
}

stagerun::StepAction stepConnectSSH::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  auto keychain = std::make_shared<ssh::SimpleKeychain>();
  if (auto err = keychain->AddPEMKey(BagText(state, kStatePrivateKey))) {
    return Fail(state, vardex::Errorf("Error setting up SSH config: {}", err->Error()));
  }
  ssh::ClientConfig client;
  client.User = cfg->SSHUsername;
  client.Auth.emplace_back(keychain);

  auto instance = state->Lookup<ec2::Instance>(kStateInstance).value_or(ec2::Instance{});
  shared_ = std::make_shared<Shared>();
  auto shared = shared_;
  // Whatever way Run returns, the dialer stops after the attempt under way.
  struct StopOnReturn {
    std::shared_ptr<Shared> shared;
    ~StopOnReturn() {
      std::lock_guard lock(shared->mu);
      shared->stop = true;
      shared->cv.notify_all();
    }
  } stop_on_return{shared};
  base::StartDetached([shared, ui, host = instance.DNSName, port = cfg->SSHPort, dial = dial_,
                       pause = timing_.DialPause] { Dialer(shared, ui, host, port, dial, pause); });

  base::Logf("Waiting up to {} for SSH connection", text::FormatDuration(cfg->SSHTimeout.Nanoseconds));
  auto deadline = Clock::now() + std::chrono::nanoseconds(cfg->SSHTimeout.Nanoseconds);
  std::shared_ptr<Handshake> handshake;
  std::shared_ptr<base::Socket> conn;
  std::unique_lock lock(shared->mu);
  while (true) {
    auto until = std::min(Clock::now() + std::chrono::seconds(1), deadline);
    shared->cv.wait_until(lock, until, [&] { return (!handshake && shared->conn) || (handshake && handshake->done); });
    if (!handshake && shared->conn) {
      // The handshake runs on a thread of its own, so that the time-out and
      // a cancel still end the step while the instance does not answer.
      conn = shared->conn;
      handshake = std::make_shared<Handshake>();
      base::StartDetached([shared, conn, client, handshake] {
        auto [comm, err] = ssh::New(*conn, client);
        std::lock_guard guard(shared->mu);
        handshake->done = true;
        handshake->comm = comm;
        handshake->err = err;
        shared->cv.notify_all();
      });
      continue;
    }
    if (handshake && handshake->done) {
      auto comm = handshake->comm;
      auto err = handshake->err;
      lock.unlock();
      if (err) return Fail(state, vardex::Errorf("Error connecting to SSH: {}", err->Error()));
      state->Put(kStateCommunicator, comm);
      return stagerun::StepContinue;
    }
    if (Clock::now() >= deadline) {
      if (conn) conn->Shutdown();  // wakes a handshake still waiting for the instance
      lock.unlock();
      return Fail(state, vardex::MakeError("Timeout waiting for SSH to become available."));
    }
    if (state->Has(stagerun::kCancelled)) {
      if (conn) conn->Shutdown();
      lock.unlock();
      base::LogLine("Interrupt detected, quitting waiting for SSH.");
      return stagerun::StepHalt;
    }
  }
}

void stepConnectSSH::Cleanup(const stagerun::Bag&) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->stop = true;
  shared_->cv.notify_all();
  if (shared_->conn) {
    // Shutting the socket down ends the communicator's duplicate too; the
    // descriptor closes with the last holder (a handshake may still run).
    shared_->conn->Shutdown();
    shared_->conn.reset();
  }
}

}  // namespace amazonebs
