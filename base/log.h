// The process-wide logger: every line goes to standard error prefixed with
// the local "YYYY/MM/DD HH:MM:SS "; registered secrets are masked.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Writes one log line; a line feed is added only when the text has none.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Registers a credential: any registered value of 6 or more characters is
// replaced by the mask in every line the logger writes.
void RegisterSecret(const std::string& value);
inline constexpr std::string_view kSecretMask = "<masked>";

// Which bytes of a text lie in an occurrence of a registered secret, for
// code that logs a text piece by piece (a boot command typed key by key)
// and must mask the pieces of a secret, which the line-wise mask cannot see.
std::vector<bool> SecretBytes(std::string_view text);

// Replaces where the finished lines go (standard error by default); tests
// capture them. An empty function restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace base
