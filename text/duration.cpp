/*
 * Converts duration text to signed 64-bit nanosecond counts and back. Both directions work on an
 * unsigned magnitude with the sign held apart, because the smallest int64_t has no positive
 * counterpart. The parser eats its input from the front, one number and unit at a time, and adds
 * each group to a running total that is checked before it is stored. The formatter picks units by
 * size and writes only forms that the parser accepts.
 */
#include "text/duration.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "text/strings.h"

namespace text {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Fraction digits beyond this many cannot change the nanosecond count of any
// unit (the largest, h, is 3.6e12 ns), so they are read and dropped.
constexpr int kMaxFractionDigits = 18;

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr std::array<Unit, 8> kUnits = {{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
    {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Callers pass the whole original text, not the part still unread, so the message shows what the
// user wrote.
vardex::Error Invalid(std::string_view orig) { return vardex::MakeError("time: invalid duration " + Quote(orig)); }

}  // namespace

vardex::Result<int64_t> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here as well. "00" does not match and fails
  // later for want of a unit.
  if (s == "0") return {0, nullptr};
  if (s.empty()) return {0, Invalid(orig)};

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return {0, Invalid(orig)};

    // Whole part.
    uint64_t whole = 0;
    bool have_whole = false;
    while (!s.empty() && IsDigit(s[0])) {
      const uint64_t digit = static_cast<uint64_t>(s[0] - '0');
      // Tests for overflow before multiplying. With 922337203685477580 read so far, a further 8
      // just reaches the limit and a 9 is refused.
      if (whole > (kMaxMagnitude - digit) / 10) return {0, Invalid(orig)};
      whole = whole * 10 + digit;
      have_whole = true;
      s.remove_prefix(1);
    }

    // Fraction: the first kMaxFractionDigits digits as an integer over 10^n.
    uint64_t frac = 0;
    uint64_t frac_scale = 1;
    bool have_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      int digits = 0;
      while (!s.empty() && IsDigit(s[0])) {
        // Stopping at 18 digits keeps both frac and frac_scale (at most 10^18) within 64 bits;
        // later digits are still consumed.
        if (digits < kMaxFractionDigits) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          frac_scale *= 10;
          ++digits;
        }
        have_frac = true;
        s.remove_prefix(1);
      }
    }
    // One side of the point is enough: "5.s" and ".5s" pass, ".s" does not.
    if (!have_whole && !have_frac) return {0, Invalid(orig)};

    // Unit: everything up to the next number.
    size_t unit_len = 0;
    while (unit_len < s.size() && !IsDigit(s[unit_len]) && s[unit_len] != '.') ++unit_len;
    // Also catches a second point: in "1.5.5s" the number ends after "1.5" and no unit follows.
    if (unit_len == 0) {
      return {0, vardex::MakeError("time: missing unit in duration " + Quote(orig))};
    }
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.ns;
    }
    // No unit in the table is worth zero, so zero can mean that no name matched.
    if (unit == 0) {
      return {0, vardex::MakeError("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig))};
    }

    if (whole > kMaxMagnitude / unit) return {0, Invalid(orig)};
    unsigned __int128 group = static_cast<unsigned __int128>(whole) * unit;
    // Multiplies before dividing to keep precision, which needs 128 bits: 10^18 times an hour is
    // about 3.6e30. For "1.5h" this adds 5 * 3.6e12 / 10 = 1.8e12 to 3.6e12.
    group += static_cast<unsigned __int128>(frac) * unit / frac_scale;
    // Adding the earlier groups before the check means the sum is held to the limit, not just each
    // group.
    group += total;
    if (group > kMaxMagnitude) return {0, Invalid(orig)};
    total = static_cast<uint64_t>(group);
  }

  if (negative) {
    // -2^63 is representable; the conversion goes through unsigned negation.
    return {static_cast<int64_t>(~total + 1), nullptr};
  }
  // A magnitude of exactly 2^63 passes the checks above but is valid only with a minus sign.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return {0, Invalid(orig)};
  }
  return {static_cast<int64_t>(total), nullptr};
}

namespace {

// value / 10^digits with the fraction's trailing zeros (and a bare point)
// left out.
std::string Decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = fmt::format("{}", value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  // Padding to full width keeps the leading zeros: one nanosecond over a second must give
  // "1.000000001", not "1.1".
  std::string frac_text = fmt::format("{:0{}}", frac, digits);
  while (!frac_text.empty() && frac_text.back() == '0') frac_text.pop_back();
  return out + "." + frac_text;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0";
  const bool negative = ns < 0;
  // Unsigned negation keeps INT64_MIN exact.
  const uint64_t u = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out = negative ? "-" : "";

  if (u < static_cast<uint64_t>(kSecond)) {
    if (u < static_cast<uint64_t>(kMicrosecond)) return out + fmt::format("{}ns", u);
    if (u < static_cast<uint64_t>(kMillisecond)) return out + Decimal(u, 3) + "\xC2\xB5s";
    return out + Decimal(u, 6) + "ms";
  }

  const uint64_t hours = u / kHour;
  const uint64_t minutes = (u % kHour) / kMinute;
  const uint64_t seconds_ns = u % kMinute;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Once hours are shown, minutes are too, even when zero: two hours become "2h0m0s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += Decimal(seconds_ns, 9) + "s";
  return out;
}

}  // namespace text
