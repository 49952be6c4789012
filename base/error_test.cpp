/*
 * Checks the exact text of a combined error, including blank lines and nesting.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(CoreMultiError, ExactText) {
  struct Row {
    std::vector<vardex::Error> errors;
    std::string want;
  };
  // A MultiError is itself an error value, so it can be an entry of another. Its text goes in
  // unindented: the outer count is 1, and the inner count of 2 follows the star.
  auto inner =
      std::make_shared<vardex::MultiError>(std::vector<vardex::Error>{vardex::MakeError("a"), vardex::MakeError("b")});
  std::vector<Row> rows = {
      {{vardex::MakeError("one")}, "1 error(s) occurred:\n\n* one"},
      {{vardex::MakeError("one"), vardex::MakeError("two")}, "2 error(s) occurred:\n\n* one\n* two"},
      {{vardex::MakeError("line1\nline2"), vardex::MakeError("")}, "2 error(s) occurred:\n\n* line1\nline2\n* "},
      {{inner}, "1 error(s) occurred:\n\n* 2 error(s) occurred:\n\n* a\n* b"},
  };
  for (const auto& row : rows) EXPECT_EQ(vardex::MultiError(row.errors).Error(), row.want);
}

}  // namespace
