#include "text/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, ShowsControlsAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text: \"quoted\" \\ path/x", "plain text: \"quoted\" \\ path/x"},
      {"a\nBuild 'x' finished.", "a\\nBuild 'x' finished."},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b31m"},               // C1 control
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\x9b\xff", "bad\\x9b\\xff"},  // not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::EscapeControls(c.in), c.want) << c.in;
}

}  // namespace
