#include "vardex/core.h"

#include <chrono>
#include <thread>

namespace vardex {

void RemoteCmd::Wait() const {
  while (!Exited.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

vardex::Error DispatchHook::Run(const std::string& name, std::shared_ptr<Ui> ui,
                                std::shared_ptr<Communicator> comm, const Value& data) {
  auto it = Mapping.find(name);
  if (it == Mapping.end()) return nullptr;
  for (const auto& hook : it->second) {
    if (auto err = hook->Run(name, ui, comm, data)) return err;
  }
  return nullptr;
}

vardex::Error ProvisionHook::Run(const std::string&, std::shared_ptr<Ui> ui,
                                 std::shared_ptr<Communicator> comm, const Value&) {
  for (const auto& p : Provisioners) {
    if (Cancelled && Cancelled->load()) return MakeError("Build was cancelled.");
    if (auto err = p->Provision(ui, comm)) return err;
  }
  return nullptr;
}

}  // namespace vardex
