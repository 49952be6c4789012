// An HTTP answer as the client reads it: the header lines up to the first
// empty one through the status-line reader, then the body in pieces under
// a cap. The first byte picks the piece size and the cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const size_t cap = (data[0] & 0x80) ? 0 : 16 * (data[0] % 32);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  httpc::Answer answer;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (line == "\r\n" || line == "\n") break;
    httpc::ReadStatusLine(line, answer);
    const std::string& st = answer.status_text;
    if (!st.empty() && (st.back() == '\r' || st.back() == '\n')) __builtin_trap();
    if (!st.ends_with(answer.reason)) __builtin_trap();
  }

  std::string body;
  for (std::string_view left = rest; !left.empty(); left.remove_prefix(std::min(piece, left.size()))) {
    if (!httpc::AppendCapped(body, left.substr(0, piece), cap)) break;
  }
  if (cap && body.size() > cap) __builtin_trap();
  if (rest.substr(0, body.size()) != body) __builtin_trap();
  if (!cap && body.size() != rest.size()) __builtin_trap();
  return 0;
}
