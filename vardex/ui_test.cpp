#include "vardex/ui.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/util/recording_ui.h"

namespace {

using vtest::RecordingUi;

void CallOp(vardex::Ui& ui, const std::string& op, const std::string& text) {
  if (op == "ask") ui.Ask(text);
  if (op == "error") ui.Error(text);
  if (op == "message") ui.Message(text);
  if (op == "say") ui.Say(text);
}

// The wrapped Ui saw one call: op with the text want.
void ExpectOnlyCall(vtest::RecordingUi& inner, const std::string& op, const std::string& want) {
  auto calls = inner.Calls();
  ASSERT_EQ(calls.size(), 1u) << op;
  EXPECT_EQ(calls[0].first, op);
  EXPECT_EQ(calls[0].second, want) << op;
}

TEST(CoreColoredUi, EscapeSequencesPerOperation) {
  const std::string esc = "\x1b";
  struct Row {
    vardex::UiColor color, error_color;
    std::string op, text, want;
  };
  std::vector<Row> rows = {
      {32, 0, "say", "hello", esc + "[1;32;40mhello" + esc + "[0m"},
      {32, 0, "ask", "sure?", esc + "[1;32;40msure?" + esc + "[0m"},
      {32, 0, "message", "detail", esc + "[0;32;40mdetail" + esc + "[0m"},
      {32, 0, "error", "bad", esc + "[1;31;40mbad" + esc + "[0m"},
      {36, 33, "error", "bad", esc + "[1;33;40mbad" + esc + "[0m"},
      {0, 0, "say", "x", esc + "[1;0;40mx" + esc + "[0m"},  // Color 0 has no default
      {35, 0, "say", "", esc + "[1;35;40m" + esc + "[0m"},
      {34, 0, "message", "a\nb\n", esc + "[0;34;40ma\nb\n" + esc + "[0m"},  // wrapped once
      {18446744073709551615u, 0, "say", "{}", esc + "[1;18446744073709551615;40m{}" + esc + "[0m"},
  };
  for (const auto& row : rows) {
    auto inner = std::make_shared<RecordingUi>();
    vardex::ColoredUi ui(row.color, row.error_color, inner);
    CallOp(ui, row.op, row.text);
    ExpectOnlyCall(*inner, row.op, row.want);
  }
}

TEST(CorePrefixedUi, PrefixPerOperation) {
  struct Row {
    std::string op, text, want;
  };
  std::vector<Row> rows = {
      {"say", "hello", "==> b: hello"},       {"ask", "sure?", "==> b: sure?"},
      {"error", "bad", "==> b: bad"},  // the say prefix, not the message prefix
      {"message", "detail", "    b: detail"}, {"say", "", "==> b: "},
      {"message", "a\nb", "    b: a\nb"},  // once, not per line
  };
  for (const auto& row : rows) {
    auto inner = std::make_shared<RecordingUi>();
    vardex::PrefixedUi ui("==> b", "    b", inner);
    CallOp(ui, row.op, row.text);
    ExpectOnlyCall(*inner, row.op, row.want);
  }
}

TEST(CoreUiWrappers, AskThroughBothReturnsAnswerUnchanged) {
  auto inner = std::make_shared<RecordingUi>();
  inner->answer = "\x1b[1;32;40myes\x1b[0m";
  inner->answer_err = vardex::MakeError("no terminal");
  auto colored = std::make_shared<vardex::ColoredUi>(32, 0, inner);
  vardex::PrefixedUi ui("==> b", "    b", colored);

  auto [answer, err] = ui.Ask("continue?");
  EXPECT_EQ(answer, inner->answer);
  EXPECT_EQ(err, inner->answer_err);  // the same error object
  auto calls = inner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, "\x1b[1;32;40m==> b: continue?\x1b[0m");
}

}  // namespace
