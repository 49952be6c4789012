#include "base/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vardex::Value;

std::string Nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

std::string NestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

TEST(BaseParseValue, DepthLimit) {
  struct Row {
    std::string text;
    bool ok;
  };
  std::vector<Row> rows = {
      {Nested(512, '[', ']'), true},     {Nested(513, '[', ']'), false},    {NestedObjects(512), true},
      {NestedObjects(513), false},       {Nested(100000, '[', ']'), false}, {NestedObjects(100000), false},
      {std::string(100000, '['), false},  // unterminated as well
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [value, err] = vardex::ParseValue(rows[i].text);
    EXPECT_EQ(err == nullptr, rows[i].ok) << "row " << i << ": " << vardex::ErrorText(err);
    if (rows[i].ok) {
      EXPECT_EQ(vardex::CheckDepth(value), nullptr) << "row " << i;
      EXPECT_NE(vardex::CheckDepth(value, 511), nullptr) << "row " << i;
    }
  }
  auto [value, err] = vardex::ParseValue(Nested(513, '[', ']'));
  EXPECT_EQ(vardex::ErrorText(err), "value nested deeper than 512 levels");
}

TEST(BaseParseValue, IntegersBecomeDoubles) {
  auto [value, err] = vardex::ParseValue(R"({"a": 5, "b": [-3, 18446744073709551615, 1.5], "c": {"d": 0}, "e": "7"})");
  ASSERT_EQ(err, nullptr);
  std::vector<const Value*> numbers = {&value["a"], &value["b"][0], &value["b"][1], &value["b"][2], &value["c"]["d"]};
  for (const Value* v : numbers) EXPECT_TRUE(v->is_number_float()) << v->dump();
  EXPECT_EQ(value["a"].get<double>(), 5.0);
  EXPECT_EQ(value["b"][0].get<double>(), -3.0);
  EXPECT_EQ(value["b"][1].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(value["e"].is_string());

  auto [bad, bad_err] = vardex::ParseValue("{\"a\": ");
  EXPECT_NE(bad_err, nullptr);
}

}  // namespace
