/*
 * Turns the configured boot command into the text to type and tells a typist which characters need
 * shift and which bytes to hide. ExpandBootCommand comes first; SecretSpans is then built from the
 * expanded entries, so its positions are byte offsets into those strings. Walking the same strings
 * with NextChar gives the offset and length that Any takes.
 */
#include "builder/common/boot_keys.h"

#include <locale.h>
#include <wctype.h>
#include <clocale>
#include <cwctype>

#include "base/log.h"
#include "text/strings.h"
#include "text/template.h"

namespace common {

bool NeedsShift(char32_t c) {
  static const std::u32string shifted = U"~!@#$%^&*()_+{}|:\"<>?";
  if (shifted.find(c) != std::u32string::npos) return true;
  // The Unicode upper-case property, whatever the process's own locale.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale the process's own one decides. 'A' gives true, 'a' and '1' false.
  if (utf8) return iswupper_l(static_cast<wint_t>(c), utf8) != 0;
  return std::iswupper(static_cast<wint_t>(c)) != 0;
}

std::pair<char32_t, size_t> NextChar(std::string_view s) {
  size_t n = text::Utf8SequenceLength(s);
  // The length of 1 keeps a caller moving past a bad byte.
  if (n == 0) return {U'\uFFFD', 1};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return {((b(0) & 0x1f) << 6) | (b(1) & 0x3f), 2};
    case 3:
      return {((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f), 4};
  }
}

SecretSpans::SecretSpans(const std::vector<std::string>& entries) {
  constexpr std::string_view kWait = "<wait>";
  std::string typed;
  std::vector<std::vector<size_t>> where(entries.size());  // entry byte -> typed byte, npos for a pause
  for (size_t e = 0; e < entries.size(); ++e) {
    const std::string& s = entries[e];
    // A typist reads "<wait>" wherever it starts: no key text holds a '<'
    // after its first byte.
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, kWait.size(), kWait) == 0) {
        where[e].insert(where[e].end(), kWait.size(), std::string::npos);
        i += kWait.size();
        continue;
      }
      where[e].push_back(typed.size());
      typed += s[i++];
    }
  }
  // Entries "ab<wait>" and "cd" are searched as "abcd"; a secret "bc" then marks byte 1 of the
  // first entry and byte 0 of the second, but no byte of the pause.
  std::vector<bool> secret = base::SecretBytes(typed);
  masked_.resize(entries.size());
  for (size_t e = 0; e < entries.size(); ++e)
    for (size_t at : where[e]) masked_[e].push_back(at != std::string::npos && secret[at]);
}

// Positions beyond the known entries or bytes count as not secret.
bool SecretSpans::Any(size_t entry, size_t from, size_t len) const {
  if (entry >= masked_.size()) return false;
  const auto& masked = masked_[entry];
  for (size_t i = from; i < from + len && i < masked.size(); ++i)
    if (masked[i]) return true;
  return false;
}

ExpandedBootCommand ExpandBootCommand(const std::vector<std::string>& command, const vardex::Value& data) {
  ExpandedBootCommand out;
  for (const auto& entry : command) {
    auto [typed, err] = text::Render("boot", entry, data);
    if (err) {
      out.err = vardex::Errorf("Error preparing boot command: {}", err->Error());
      break;
    }
    out.entries.push_back(std::move(typed));
  }
  return out;
}

}  // namespace common
