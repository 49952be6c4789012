// Waiting for SSH through the forwarded port, the provision hook, and the
// shutdown.
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"
#include "communicator/ssh/comm.h"

namespace virtualbox {

struct stepWaitForSSH::Shared : common::SSHSocketSlot {};

namespace {

// One attempt's hand-off: written once by its handshake thread.
struct Handshake {
  bool ready = false;
  std::shared_ptr<vardex::Communicator> comm;
};

void AttemptLoop(std::shared_ptr<stepWaitForSSH::Shared> shared, std::shared_ptr<vardex::Ui> ui, unsigned port,
                 ssh::ClientConfig client, std::chrono::milliseconds pause,
                 std::chrono::milliseconds handshake_timeout) {
  auto finish = [&](std::shared_ptr<vardex::Communicator> comm, vardex::Error err) {
    std::lock_guard lock(shared->mu);
    if (shared->attempt && !comm) shared->attempt->Shutdown();
    shared->attempt.reset();
    shared->done = true;
    shared->comm = std::move(comm);
    shared->err = std::move(err);
    shared->cv.notify_all();
  };

  ui->Say("Waiting for SSH to become available...");
  while (true) {
    std::unique_lock lock(shared->mu);
    if (shared->attempt) {
      // Wakes a handshake that still reads from it; its thread drops it.
      shared->attempt->Shutdown();
      shared->attempt.reset();
    }
    if (shared->PauseLocked(lock, pause)) {
      lock.unlock();
      base::LogLine("SSH wait cancelled. Exiting loop.");
      finish(nullptr, vardex::MakeError("SSH wait cancelled"));
      return;
    }
    lock.unlock();

    auto [sock, derr] = base::Socket::Dial("127.0.0.1", static_cast<uint16_t>(port), std::chrono::seconds(5));
    if (derr) {
      base::Logf("TCP connection to SSH ip/port failed: {}", derr->Error());
      continue;
    }
    auto conn = std::make_shared<base::Socket>(std::move(sock));
    auto handshake = std::make_shared<Handshake>();
    lock.lock();
    shared->attempt = conn;
    lock.unlock();
    base::StartDetached([shared, conn, client, handshake] {
      auto [comm, err] = ssh::New(*conn, client);
      if (err) base::Logf("SSH connection fail: {}", err->Error());
      std::lock_guard guard(shared->mu);
      handshake->ready = true;
      handshake->comm = err ? nullptr : comm;
      shared->cv.notify_all();
    });

    lock.lock();
    bool answered = shared->cv.wait_for(lock, handshake_timeout, [&] { return handshake->ready || shared->cancel; });
    if (!answered) {
      lock.unlock();
      base::LogLine("SSH handshake timeout. Trying again.");
      continue;
    }
    if (!handshake->ready) continue;  // cancelled: the top of the loop ends it
    if (!handshake->comm) continue;
    shared->attempt.reset();
    shared->conn = conn;
    auto comm = handshake->comm;
    lock.unlock();
    ui->Say("Connected via SSH!");
    finish(comm, nullptr);
    return;
  }
}

}  // namespace

stepWaitForSSH::~stepWaitForSSH() { StopLoop(); }

void stepWaitForSSH::StopLoop() {
  if (shared_) {
    shared_->Cancel();
  }
  if (loop_.joinable()) loop_.join();
}

stagerun::StepAction stepWaitForSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  shared_ = std::make_shared<Shared>();
  ssh::ClientConfig client;
  client.User = cfg->SSHUser;
  client.Auth.emplace_back(ssh::Password(cfg->SSHPassword));
  loop_ = base::StartThread([shared = shared_, ui, port = BagUnsigned(state, keys::kSSHHostPort), client,
                             pause = AttemptPause,
                             timeout = HandshakeTimeout] { AttemptLoop(shared, ui, port, client, pause, timeout); });

  return common::AwaitSSH(state, *ui, *shared_, cfg->SSHWaitTimeout, keys::kCommunicator.name);
}

void stepWaitForSSH::Cleanup(const stagerun::Bag&) {
  StopLoop();
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->CloseConnLocked();
}

stagerun::StepAction stepProvision::Run(const stagerun::Bag& state) {
  auto hook = state->Lookup(keys::kHook).value_or(nullptr);
  auto comm = state->Lookup(keys::kCommunicator).value_or(nullptr);
  base::LogLine("Running the provision hook");
  if (auto err = hook->Run(vardex::kHookProvision, BagUi(state), comm, vardex::Value())) return Store(state, err);
  return stagerun::StepContinue;
}

stagerun::StepAction stepShutdown::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto driver = BagDriver(state);
  std::string vm = BagText(state, keys::kVMName);
  if (!cfg->ShutdownCommand.empty()) {
    auto comm = state->Lookup(keys::kCommunicator).value_or(nullptr);
    auto still_running = [&] {
      auto [running, err] = driver->IsRunning(vm);
      return !err && running;
    };
    auto out = common::GracefulShutdown(state, *ui, comm, cfg->ShutdownCommand, cfg->ShutdownTimeout, still_running,
                                        /*cancellable=*/false);
    if (out.err) return Fail(state, out.err);
  } else {
    ui->Say("Halting the virtual machine...");
    if (auto err = driver->Stop(vm)) return Fail(state, vardex::Errorf("Error stopping VM: {}", err->Error()));
  }
  base::LogLine("VM shut down.");
  return stagerun::StepContinue;
}

}  // namespace virtualbox
