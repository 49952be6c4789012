// Bytes from a peer read as RPC frames, each body decoded as a record.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "vardex/rpc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vardex::rpc::DecodeBody(std::string_view(reinterpret_cast<const char*>(data), size));
  auto [near, far] = fuzz::Pair();
  if (far.SendAll(data, size)) return 0;
  far.Shutdown();
  vardex::rpc::FrameReader reader(near);
  vardex::rpc::Frame f;
  while (!reader.Read(&f)) (void)vardex::rpc::DecodeBody(f.body);
  return 0;
}
