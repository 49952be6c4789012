#include "builder/common/boot_keys.h"

#include <locale.h>
#include <wctype.h>
#include <clocale>
#include <cwctype>

#include "base/log.h"
#include "text/strings.h"

namespace common {

bool NeedsShift(char32_t c) {
  static const std::u32string shifted = U"~!@#$%^&*()_+{}|:\"<>?";
  if (shifted.find(c) != std::u32string::npos) return true;
  // The Unicode upper-case property, whatever the process's own locale.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return iswupper_l(static_cast<wint_t>(c), utf8) != 0;
  return std::iswupper(static_cast<wint_t>(c)) != 0;
}

std::pair<char32_t, size_t> NextChar(std::string_view s) {
  size_t n = text::Utf8SequenceLength(s);
  if (n == 0) return {U'\uFFFD', 1};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      return {((b(0) & 0x1f) << 6) | (b(1) & 0x3f), 2};
    case 3:
      return {((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f), 4};
  }
}

SecretSpans::SecretSpans(const std::string& input) : masked_(base::SecretBytes(input)) {}

bool SecretSpans::Any(size_t from, size_t len) const {
  for (size_t i = from; i < from + len && i < masked_.size(); ++i)
    if (masked_[i]) return true;
  return false;
}

}  // namespace common
