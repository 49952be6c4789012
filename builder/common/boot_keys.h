// What the boot command typists of the ISO builders share: reading the
// command one character at a time and knowing which keys want shift.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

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
// A boot command's entries expanded with data, up to the first that does
// not expand; that one's error is "Error preparing boot command: %s". They
// are expanded before anything is typed, so that a secret is looked for in
// the whole command: one split across entries types just the same.
struct ExpandedBootCommand {
  std::vector<std::string> entries;
  vardex::Error err;  // typed what expanded, then fail with it
};
ExpandedBootCommand ExpandBootCommand(const std::vector<std::string>& command, const vardex::Value& data);

class SecretSpans {
 public:
  explicit SecretSpans(const std::vector<std::string>& entries);
  explicit SecretSpans(const std::string& input) : SecretSpans(std::vector<std::string>{input}) {}
  // True when any of the len bytes from `from` of the entry is secret.
  bool Any(size_t entry, size_t from, size_t len) const;

 private:
  std::vector<std::vector<bool>> masked_;  // per entry, per byte
};

// Whether bytes of one entry belong to a secret: of spans' entry, or of
// input searched alone when there are no spans.
class SecretLookup {
 public:
  SecretLookup(const std::string& input, const SecretSpans* spans, size_t entry)
      : own_(spans ? std::nullopt : std::optional<SecretSpans>(input)),
        spans_(spans ? spans : &*own_),
        entry_(spans ? entry : 0) {}
  SecretLookup(const SecretLookup&) = delete;
  SecretLookup& operator=(const SecretLookup&) = delete;
  bool operator()(size_t from, size_t len) const { return spans_->Any(entry_, from, len); }

 private:
  std::optional<SecretSpans> own_;
  const SecretSpans* spans_;
  size_t entry_;
};

}  // namespace common
