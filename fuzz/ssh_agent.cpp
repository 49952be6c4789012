// The key ring's agent answering requests the fuzzer makes: one request
// body (the message without its length) per input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "communicator/ssh/agent.h"
#include "communicator/ssh/keys.h"

namespace {

// A throwaway key made for this target only, so the seeds can name it.
constexpr const char* kKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICWwIBAAKBgQCuUxwJJPqLmk+q7OfnCF5KryXddm7RnYPf/PXH5MIr/7abUnR8\n"
    "MhUudoQXRRtbrNdrUM0eKZJgbvYq9j9u8VlVxJ1DRsW0RLWYK0Sw1jTzleXB+cfI\n"
    "YfdpCLWfuCYm6nwH0QPFR7YMvu0F6kIndZ7gaYQw4HUuOGimJfQdFOWSCQIDAQAB\n"
    "AoGADdb1S9iOt5SZrJVAV/w3GDDNjcaAR838kUTQ8ny72ahkg/JI4y9KtTSdigdn\n"
    "g6C2PYPdtP5R66wDiSeho5ovoFj7W2mmdeQYzXiMsykDHn5KyUhnOw6XFAE/3I2G\n"
    "Tfv6J/NDWjETlrcyXH/CVDcnjahVl7YvyFtkL8v1EA5VPYECQQDaCYsgVKKZJvWY\n"
    "ZdQA9EBLJsDdzDpB1Mfx2l0E4ePmDHn7yBaSYa24AZVreofk337doXo+PvPbyME9\n"
    "D0qunE/ZAkEAzK0vz1wVCaWu22LvpHq7+wZFMjJkqB+/CZQTDaiPdsZy8qQqevyB\n"
    "h0jwXcYAOWy68+Ma0g+5lzKn164PGIglsQJAXQqBgfRbxjrnxnZ9d0LDRM5usrb5\n"
    "jSn9gGkMFI9ILtzYGOcTKrff54tVdZ29656rhmvnvDQk337VZvbliYlOUQJAEbuX\n"
    "ftGtiO5v3dYOiSOREciTSiwPiHlnpb7Mf8xw0YuT/e23OHyUBFKPcLBs6IzBDcxJ\n"
    "UJXIMI9U91y/NhLloQJACST9oRVXv/yGd0kUo8lxOV9SBC8iO6SnzTPwJEizPFMu\n"
    "q8hV4HXSTcTSMqZyPJRrdm15oY1YxJgnc/XV4qfjfA==\n"
    "-----END RSA PRIVATE KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ssh::SimpleKeychain* keys = [] {
    auto* k = new ssh::SimpleKeychain;  // for the life of the process
    if (k->AddPEMKey(kKey)) __builtin_trap();
    return k;
  }();
  std::string reply = ssh::AgentReply(*keys, std::string(reinterpret_cast<const char*>(data), size));
  if (reply.empty() || (reply[0] != 5 && reply[0] != 12 && reply[0] != 14)) __builtin_trap();
  return 0;
}
