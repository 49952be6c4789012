// Durations as nanosecond counts: the configuration syntax ("5m", "1.5h",
// "-1m30s") and the unit notation of messages ("5m0s", "500ms").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace text {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Parses an optional sign followed by one or more groups of a decimal number
// (with an optional fraction) and a unit: ns, us, µs, μs, ms, s, m, h. "0"
// alone needs no unit. Fractions are exact to the nanosecond (truncated
// below it). A value outside the signed 64-bit nanosecond range is refused.
// Errors quote the input: time: invalid duration "5x".
vardex::Result<int64_t> ParseDuration(std::string_view s);

// Unit notation: "0" for zero; below one second a single unit (ns, µs, ms)
// with a decimal fraction ("1.5µs", "500ms"); otherwise hours and minutes
// with the leading zero units left out and seconds with a fraction ("10s",
// "1m30s", "5m0s", "2h0m0s", "1.5s"). Negative values start with "-".
std::string FormatDuration(int64_t ns);

}  // namespace text
