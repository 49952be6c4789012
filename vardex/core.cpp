#include "vardex/core.h"

namespace vardex {

void RemoteCmd::SetExited(int64_t status) {
  {
    // Under the lock, so a waiter between its check and its sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mu_);
    ExitStatus.store(status, std::memory_order_relaxed);
    Exited.store(true, std::memory_order_release);
  }
  exited_cv_.notify_all();
}

void RemoteCmd::Wait() const {
  if (Exited.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mu_);
  exited_cv_.wait(lock, [&] { return Exited.load(std::memory_order_acquire); });
}

bool RemoteCmd::WaitFor(std::chrono::milliseconds timeout) const {
  if (Exited.load(std::memory_order_acquire)) return true;
  std::unique_lock lock(mu_);
  return exited_cv_.wait_for(lock, timeout, [&] { return Exited.load(std::memory_order_acquire); });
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
    if (Cancelled && Cancelled->load()) return MakeError("Build was cancelled.");
    if (auto err = p->Provision(ui, comm)) return err;
  }
  return nullptr;
}

}  // namespace vardex
