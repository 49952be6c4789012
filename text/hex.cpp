#include "text/hex.h"

namespace text {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view text, bool blank_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kLowerDigits[b >> 4]);
    out.push_back(kLowerDigits[b & 15]);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

vardex::Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    char bad = hi < 0 ? hex[i] : hex[i + 1];
    if (hi < 0 || lo < 0) {
      return {"", vardex::Errorf("invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                 std::string("'") + bad + "'")};
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  if (hex.size() % 2 != 0) return {"", vardex::MakeError("odd length hex string")};
  return {out, nullptr};
}

void AppendPercentEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperDigits[c >> 4]);
  out.push_back(kUpperDigits[c & 15]);
}

std::string QueryEscape(std::string_view text) { return Escape(text, true); }

std::string PercentEncode(std::string_view text) { return Escape(text, false); }

}  // namespace text
