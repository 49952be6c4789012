// The SSH connection to the droplet and the provision hook.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/socket.h"
#include "base/thread.h"
#include "builder/digitalocean/step_util.h"
#include "builder/digitalocean/steps.h"
#include "communicator/ssh/ssh.h"
#include "text/duration.h"

namespace digitalocean {

using Clock = std::chrono::steady_clock;

// Failed handshakes that are tried again; the next one ends the wait.
constexpr int kHandshakeRetries = 5;

struct stepConnectSSH::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;   // the step has returned; set once
  bool done = false;   // the thread handed over its result
  bool ended = false;  // the thread will touch nothing any more
  vardex::Error err;
  std::shared_ptr<vardex::Communicator> comm;
  // The latest dial's connection. Whoever finds the other side gone closes
  // it: the clean-up once the thread has ended, else the thread itself.
  std::shared_ptr<base::Socket> conn;
};

namespace {

void CloseSocket(const std::shared_ptr<base::Socket>& conn) {
  conn->Shutdown();  // ends the communicator's duplicate too
  conn->Close();
}

void ConnectLoop(const std::shared_ptr<stepConnectSSH::Shared>& shared, const std::string& ip, uint16_t port,
                 const ssh::ClientConfig& client, const Timings& timings) {
  std::unique_lock lock(shared->mu);
  auto end = [&] {
    shared->ended = true;
    shared->cv.notify_all();
  };
  int handshake_failures = 0;
  for (int attempt = 1;; ++attempt) {
    if (shared->quit) return end();
    lock.unlock();
    base::Logf("Opening TCP conn for SSH to {}:{} (attempt {})", ip, port, attempt);
    auto [sock, dial_err] = base::Socket::Dial(ip, port, timings.SSHDialLimit);
    lock.lock();
    if (dial_err) {
      shared->conn.reset();
      shared->cv.wait_for(lock, timings.SSHAttemptPause, [&] { return shared->quit; });
      continue;
    }
    auto conn = std::make_shared<base::Socket>(std::move(sock));
    if (shared->quit) {
      // The step ended while this dial was under way.
      CloseSocket(conn);
      return end();
    }
    shared->conn = conn;
    lock.unlock();

    base::LogLine("TCP connection made. Attempting SSH handshake.");
    auto [comm, err] = ssh::New(*conn, client);
    lock.lock();
    if (!err && shared->quit) {
      // Too late: nobody takes this communicator.
      comm.reset();
      CloseSocket(conn);
      shared->conn.reset();
      return end();
    }
    if (!err) {
      base::LogLine("Connected to SSH!");
      shared->comm = std::move(comm);
      shared->done = true;
      return end();
    }
    CloseSocket(conn);
    shared->conn.reset();
    ++handshake_failures;
    base::Logf("SSH handshake error: {}", err->Error());
    if (handshake_failures > kHandshakeRetries) {
      shared->err = err;
      shared->done = true;
      return end();
    }
    shared->cv.wait_for(lock, timings.SSHAttemptPause, [&] { return shared->quit; });
  }
}

}  // namespace

stepConnectSSH::~stepConnectSSH() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->quit = true;
  shared_->cv.notify_all();
}

stagerun::StepAction stepConnectSSH::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  auto keys = std::make_shared<ssh::SimpleKeychain>();
  if (auto err = keys->AddPEMKey(state->Lookup<std::string>(kStatePrivateKey).value_or("")))
    return Fail(state, vardex::Errorf("Error setting up SSH config: {}", err->Error()));
  std::string ip = state->Lookup<std::string>(kStateDropletIP).value_or("");
  if (ip.empty()) return Fail(state, vardex::MakeError("Error connecting to SSH: the droplet has no IP address"));

  ssh::ClientConfig client;
  client.User = cfg->SSHUsername;
  client.Auth.emplace_back(keys);

  auto shared = std::make_shared<Shared>();
  shared_ = shared;
  // Whenever Run returns, the thread stops after its attempt under way.
  struct Quit {
    std::shared_ptr<Shared> shared;
    ~Quit() {
      std::lock_guard lock(shared->mu);
      shared->quit = true;
      shared->cv.notify_all();
    }
  } quit_on_return{shared};

  ui->Say("Connecting to the droplet via SSH...");
  base::StartDetached([shared, ip, port = static_cast<uint16_t>(cfg->SSHPort), client, timings = timings_] {
    ConnectLoop(shared, ip, port, client, timings);
  });

  base::Logf("Waiting up to {} for SSH connection", text::FormatDuration(cfg->SSHTimeout));
  auto deadline = Clock::now() + std::chrono::nanoseconds(cfg->SSHTimeout.Nanoseconds);
  std::unique_lock lock(shared->mu);
  while (true) {
    auto until = std::min<Clock::time_point>(Clock::now() + timings_.CancelCheck, deadline);
    shared->cv.wait_until(lock, until, [&] { return shared->done; });
    if (shared->done) {
      if (shared->err) {
        vardex::Error err = shared->err;
        lock.unlock();
        return Fail(state, vardex::Errorf("Error connecting to SSH: {}", err->Error()));
      }
      state->Put(kStateCommunicator, shared->comm);
      return stagerun::StepContinue;
    }
    if (Clock::now() >= deadline) {
      lock.unlock();
      return Fail(state, vardex::MakeError("Timeout waiting for SSH to become available."));
    }
    if (state->Has(stagerun::kCancelled)) {
      lock.unlock();
      base::LogLine("Interrupt detected, quitting waiting for SSH.");
      return stagerun::StepHalt;
    }
  }
}

void stepConnectSSH::Cleanup(const stagerun::Bag&) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->quit = true;
  shared_->cv.notify_all();
  if (!shared_->conn) return;
  if (shared_->ended) {
    CloseSocket(shared_->conn);
    shared_->conn.reset();
  } else {
    // A handshake under way wakes up and fails; the thread closes it.
    shared_->conn->Shutdown();
  }
}

stagerun::StepAction stepProvision::Run(const stagerun::Bag& state) {
  auto hook = state->Lookup<std::shared_ptr<vardex::Hook>>(kStateHook).value_or(nullptr);
  auto comm = state->Lookup<std::shared_ptr<vardex::Communicator>>(kStateCommunicator).value_or(nullptr);
  base::LogLine("Running the provision hook");
  if (auto err = hook->Run(vardex::kHookProvision, BagUi(state), comm, vardex::Value())) return Store(state, err);
  return stagerun::StepContinue;
}

}  // namespace digitalocean
