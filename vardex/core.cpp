/*
 * Carries a command's exit from the thread that reports it to the threads waiting for it, and runs
 * hooks and provisioners in list order until one returns an error. Waiters test an atomic flag
 * first and use the mutex and condition variable only when they must sleep.
 */
#include "vardex/core.h"
#include "base/mutex.h"

namespace vardex {

void RemoteCmd::SetExited(int64_t status) {
  {
    // Under the lock, so a waiter between its check and its sleep cannot
    // miss the wake-up.
    base::MutexLock lock(mu_);
    // Relaxed is enough here: the release store that follows publishes the status to whoever reads
    // Exited as true with acquire.
    ExitStatus.store(status, std::memory_order_relaxed);
    Exited.store(true, std::memory_order_release);
  }
  exited_cv_.NotifyAll();
}

void RemoteCmd::Wait() const {
  if (Exited.load(std::memory_order_acquire)) return;
  base::MutexLock lock(mu_);
  exited_cv_.Wait(lock, [&] { return Exited.load(std::memory_order_acquire); });
}

bool RemoteCmd::WaitFor(std::chrono::milliseconds timeout) const {
  if (Exited.load(std::memory_order_acquire)) return true;
  base::MutexLock lock(mu_);
  return exited_cv_.WaitFor(lock, timeout, [&] { return Exited.load(std::memory_order_acquire); });
}

vardex::Error DispatchHook::Run(const std::string& name, std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm,
                                const Value& data) {
  auto it = Mapping.find(name);
  if (it == Mapping.end()) return nullptr;
  for (const auto& hook : it->second) {
    if (auto err = hook->Run(name, ui, comm, data)) return err;
  }
  return nullptr;
}

vardex::Error ProvisionHook::Run(const std::string&, std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm,
                                 const Value&) {
  for (const auto& p : Provisioners) {
    // Read before each provisioner but not after the last, so a cancellation during the last one
    // leaves that provisioner's result standing.
    if (Cancelled && Cancelled->load()) return MakeError("Build was cancelled.");
    if (auto err = p->Provision(ui, comm)) return err;
  }
  return nullptr;
}

}  // namespace vardex
