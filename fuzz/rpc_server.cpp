// An RPC server fed by the fuzzer: the bytes arrive as one connection to a
// server with the Ui, Artifact and Cache services (none of which dials out).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "vardex/rpc/server.h"
#include "vardex/rpc/services.h"

namespace {

class NullUi : public vardex::Ui {
 public:
  vardex::Result<std::string> Ask(const std::string& q) override { return {q, nullptr}; }
  void Error(const std::string&) override {}
  void Message(const std::string&) override {}
  void Say(const std::string&) override {}
};

class NullArtifact : public vardex::Artifact {
 public:
  std::string BuilderId() override { return "fuzz.builder"; }
  vardex::Error Destroy() override { return vardex::MakeError("no"); }
  std::vector<std::string> Files() override { return {"a", "b"}; }
  std::string Id() override { return "id"; }
  std::string String() override { return "artifact"; }
};

class NullCache : public vardex::Cache {
 public:
  std::string Lock(const std::string& key) override { return "/nonexistent/" + key; }
  std::pair<std::string, bool> RLock(const std::string& key) override { return {"/nonexistent/" + key, false}; }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string&) override {}
};

std::shared_ptr<vardex::rpc::Server> MakeServer() {
  auto s = vardex::rpc::Server::New();
  s->SetCatchExceptions(true);
  vardex::rpc::RegisterUi(*s, std::make_shared<NullUi>());
  vardex::rpc::RegisterArtifact(*s, std::make_shared<NullArtifact>());
  vardex::rpc::RegisterCache(*s, std::make_shared<NullCache>());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  // A server of its own per input: calls still running when the connection
  // ends hold it, and the input is over only once they have let it go, so
  // what they allocated is freed before the leak check looks.
  auto server = MakeServer();
  std::weak_ptr<vardex::rpc::Server> alive = server;
  auto [near, far] = fuzz::Pair();
  std::thread peer([&far = far, data, size] {
    (void)far.SendAll(data, size);
    ::shutdown(far.Fd(), SHUT_WR);
    fuzz::Drain(far);  // replies, until the server ends the connection
  });
  server->ServeConn(std::move(near));
  peer.join();
  server.reset();
  for (int i = 0; i < 10000 && !alive.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
