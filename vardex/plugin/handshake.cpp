#include "vardex/plugin/handshake.h"

#include <errno.h>
#include <sys/random.h>

#include "base/thread.h"
#include "text/hex.h"

namespace vardex::plugin {

std::string NewSessionToken() {
  unsigned char raw[32];
  size_t have = 0;
  while (have < sizeof raw) {
    ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Fatal("getrandom failed");
    }
    have += static_cast<size_t>(n);
  }
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool ValidSessionToken(const std::string& token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace vardex::plugin
