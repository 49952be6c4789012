// The RFB client against the fuzzer as its server: the bytes are everything
// the server says, from the version line on.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "rfbclient/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  auto [near, far] = fuzz::Pair();
  if (far.SendAll(data, size)) return 0;
  ::shutdown(far.Fd(), SHUT_WR);
  rfbclient::ClientConfig config;
  config.ServerMessageCh = std::make_shared<rfbclient::ServerMessageQueue>(1 << 16);
  auto [conn, err] = rfbclient::Client(std::move(near), config);
  if (err) return 0;
  (void)conn->SetEncodings({std::make_shared<rfbclient::RawEncoding>()});
  // The reader closes the connection once the bytes end.
  fuzz::Drain(far);
  (void)conn->Close();
  return 0;
}
