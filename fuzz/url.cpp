// URLs from configurations and messages: a URL with a scheme gives a text
// that parses to the same URL; a path's file URL gives the path back; a
// password in a URL is never shown by the redaction of messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string redacted = text::RedactUrls(text);

  auto [url, err] = text::ParseUrl(text);
  if (!err) {
    (void)url.Hostname();
    (void)url.Port();
    // Only a URL with a scheme is rendered again (a bare path becomes a file URL).
    if (!url.Scheme.empty()) {
      auto [again, again_err] = text::ParseUrl(url.String());
      if (again_err || again.String() != url.String() || again.Path != url.Path || again.Host != url.Host)
        __builtin_trap();
    }
    if (!url.Scheme.empty() && url.HasAuthority && url.HasPassword && !url.Password.empty()) {
      // The text starts with "scheme://user:"; what follows up to the "@" is the password.
      size_t user_end = text.find("://") + 3 + url.RawUserinfo.find(':') + 1;
      if (redacted.compare(0, user_end, text, 0, user_end) != 0 || redacted.compare(user_end, 4, "***@") != 0)
        __builtin_trap();
    }
  }

  if (!text.empty() && text[0] == '/') {
    auto [file, ferr] = text::ParseUrl(text::FileUrl(text));
    if (ferr || file.Scheme != "file" || file.Path != text) __builtin_trap();
  }
  return 0;
}
