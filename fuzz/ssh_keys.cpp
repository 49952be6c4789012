// A private key file as the SSH communicator reads it: into the key ring,
// and as the authorized_keys line of its public half.
#include <cstddef>
#include <cstdint>
#include <string>

#include "communicator/ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ssh::SimpleKeychain keys;
  bool added = !keys.AddPEMKey(text);
  auto [line, err] = ssh::AuthorizedKeyFromPEM(text);
  if (added == static_cast<bool>(err)) __builtin_trap();
  if (added) {
    auto [key, kerr] = keys.Key(0);
    if (kerr || !key || ssh::MarshalAuthorizedKey(*key) != line) __builtin_trap();
    (void)keys.Sign(0, "data", ssh::SignHash::kSha256);
  }
  return 0;
}
