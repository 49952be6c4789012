/*
 * Checks duration parsing and formatting with tables of text and nanosecond counts, then feeds
 * formatted text back through the parser. The tables lean on the edges: both ends of the int64_t
 * range, fractions finer than a nanosecond, and the two ways to write the micro prefix. Refused
 * input is compared by its full message, so a change of wording or quoting in the parser shows up
 * here.
 */
#include "text/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using text::kHour;
using text::kMicrosecond;
using text::kMillisecond;
using text::kMinute;
using text::kSecond;

// Units may come in any order, as "2s1m" shows. The long run of threes in hours keeps 18 digits,
// giving 1199999999999.99 and more nanoseconds, and the cut below the point leaves 1200 seconds
// less one nanosecond.
TEST(DurationTest, Parses) {
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"5m", 5 * kMinute},
      {"20m", 20 * kMinute},
      {"5s", 5 * kSecond},
      {"1.5h", 90 * kMinute},
      {"-1m30s", -(90 * kSecond)},
      {"+10s", 10 * kSecond},
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", kMicrosecond},
      {"1\xC2\xB5s", kMicrosecond},  // micro sign
      {"1\xCE\xBCs", kMicrosecond},  // Greek mu
      {"300ms", 300 * kMillisecond},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"2s1m", kMinute + 2 * kSecond},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"1.000000001s", kSecond + 1},
      {"1.0000000019s", kSecond + 1},  // truncated below a nanosecond
      {"0.3333333333333333333333h", 1200 * kSecond - 1},
      {"00012s", 12 * kSecond},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure's output, since the rows share the same checks.
    SCOPED_TRACE(c.in);
    auto [ns, err] = text::ParseDuration(c.in);
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    EXPECT_EQ(ns, c.want);
  }
}

// The range rows meet different checks. "2562048h" is too large before it is multiplied out, as at
// most 2562047 whole hours fit. "2562047h48m" fits group by group and fails on the sum.
// "9223372036854775807ns1ns" adds up to exactly 2^63, which only a negative duration may reach. A
// space is never skipped: in front it makes the text invalid, and after the number it becomes part
// of the unit name.
TEST(DurationTest, RefusesBadInputQuotingIt) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1m5", "time: missing unit in duration \"1m5\""},
      {"m", "time: invalid duration \"m\""},
      {".s", "time: invalid duration \".s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
      {"1M", "time: unknown unit \"M\" in duration \"1M\""},
      {"1.5.5s", "time: missing unit in duration \"1.5.5s\""},
      {"--5s", "time: invalid duration \"--5s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"5s\n", "time: unknown unit \"s\\n\" in duration \"5s\\n\""},
      {"1\xFFs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h48m", "time: invalid duration \"2562047h48m\""},
      {"99999999999999999999999s", "time: invalid duration \"99999999999999999999999s\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [ns, err] = text::ParseDuration(c.in);
    // Stops the test on a null error, because the next line dereferences it.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want);
    // A refused text must leave no partial result: "1m5" has already counted a minute when it
    // fails.
    EXPECT_EQ(ns, 0);
  }
}

// Rows sit on both sides of the change of notation: 999 stays in nanoseconds, 1000 becomes one
// microsecond, and from one second on the text ends in seconds even when they are zero. The
// smallest int64_t ends in 808 where the largest ends in 807, so its magnitude must not be
// clamped.
TEST(DurationTest, Formats) {
  const struct {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0"},
      {10 * kSecond, "10s"},
      {90 * kSecond, "1m30s"},
      {5 * kMinute, "5m0s"},
      {20 * kMinute, "20m0s"},
      {10 * kMinute, "10m0s"},
      {2 * kHour, "2h0m0s"},
      {kHour, "1h0m0s"},
      {kHour + kSecond, "1h0m1s"},
      {1500 * kMillisecond, "1.5s"},
      {kMinute + 500 * kMillisecond, "1m0.5s"},
      {kSecond + 1, "1.000000001s"},
      {500 * kMillisecond, "500ms"},
      {1500, "1.5\xC2\xB5s"},
      {kMicrosecond, "1\xC2\xB5s"},
      {1, "1ns"},
      {999, "999ns"},
      {1234567, "1.234567ms"},
      {-(90 * kSecond), "-1m30s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // Traces the expected text, which is easier to recognise than a nanosecond count.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text::FormatDuration(c.ns), c.want);
  }
}

// The values cover each form the formatter writes except plain zero. Two hours and three
// nanoseconds become "2h0m0.000000003s", which comes back right only if the zeros after the point
// survive, and 1500 sends the two-byte micro sign through the parser.
TEST(DurationTest, FormattedTextParsesBack) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, 500 * kMillisecond, 90 * kSecond, 2 * kHour + 3, -(5 * kMinute),
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    const std::string s = text::FormatDuration(ns);
    auto [back, err] = text::ParseDuration(s);
    EXPECT_EQ(err, nullptr) << s;
    // The comparison is exact because the formatter drops only trailing zeros and never rounds.
    EXPECT_EQ(back, ns) << s;
  }
}

}  // namespace
