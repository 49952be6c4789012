// What the boot command typists of the ISO builders share: reading the
// command one character at a time and knowing which keys want shift.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// Whether typing c on a US keyboard needs the shift key.
bool NeedsShift(char32_t c);

// The code point at the start of s and its length; an invalid byte is one
// replacement character.
std::pair<char32_t, size_t> NextChar(std::string_view s);

// Which bytes of a boot command belong to a registered secret, so a typist
// can hide the keys it sends for them. The entries are searched as the one
// text they type together, "<wait>" left out (it types nothing): a secret
// split across entries or by a pause is found all the same.
class SecretSpans {
 public:
  explicit SecretSpans(const std::vector<std::string>& entries);
  explicit SecretSpans(const std::string& input) : SecretSpans(std::vector<std::string>{input}) {}
  // True when any of the len bytes from `from` of the entry is secret.
  bool Any(size_t entry, size_t from, size_t len) const;

 private:
  std::vector<std::vector<bool>> masked_;  // per entry, per byte
};

}  // namespace common
