// Proxies reading what a peer made of the fuzzer answers: each call takes the
// next replies from the bytes, whatever they hold.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  auto [near, far] = fuzz::Pair();
  if (far.SendAll(data, size)) return 0;
  ::shutdown(far.Fd(), SHUT_WR);
  std::thread peer([&far = far] { fuzz::Drain(far); });
  {
    auto client = std::make_shared<vardex::rpc::Client>(std::move(near));
    vardex::rpc::UiProxy ui(client);
    vardex::rpc::ArtifactProxy artifact(client);
    vardex::rpc::CacheProxy cache(client);
    // Proxies without an error result raise a failed call.
    auto guarded = [](auto&& call) {
      try {
        call();
      } catch (const std::exception&) {
      }
    };
    guarded([&] { (void)ui.Ask("question"); });
    guarded([&] { ui.Say("line"); });
    guarded([&] { (void)artifact.Files(); });
    guarded([&] { (void)artifact.Destroy(); });
    guarded([&] { (void)cache.RLock("key"); });
    guarded([&] { (void)artifact.BuilderId(); });
  }
  peer.join();
  return 0;
}
