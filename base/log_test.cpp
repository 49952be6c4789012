/*
 * Captures log lines through a sink and checks the stamp, the line ending and the masking.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

TEST(BaseLogger, LinesAreStampedAndSecretsMasked) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it must be removed before the test returns. Each line
  // is copied, as the view is only good during the call.
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  base::RegisterSecret("s3cr3t-password");
  base::RegisterSecret("six666");  // exactly six characters: masked
  base::RegisterSecret("five5");   // shorter: never masked
  base::Logf("login {} then {} and {}", "s3cr3t-password", "six666", "five5");
  base::LogLine("already ends\n");
  base::SetLogSink(nullptr);

  ASSERT_EQ(lines.size(), 2u);
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  // The stamp takes 20 characters: 10 for the date, 8 for the time and 2 blanks.
  EXPECT_EQ(lines[0].substr(20), "login <masked> then <masked> and five5\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
}

}  // namespace
