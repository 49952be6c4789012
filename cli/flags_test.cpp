/*
 * Checks the option parser and the list type against tables of arguments and expected outcomes.
 * The Parse helper builds a new FlagSet for each row and gathers everything observable into a
 * Parsed, so no row can affect another. One table covers accepted input, a second covers errors,
 * and help requests are checked separately.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  bool debug = false;
  cli::StringList only;
  std::vector<std::string> rest;
  std::string error;
  std::string complaint;
  int usage_calls = 0;
};

// The targets and both callbacks refer to p, which outlives the FlagSet's use of them. Complaints
// are appended, so a repeated one would show up in the comparison.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  cli::FlagSet flags("build");
  flags.Bool("debug", &p.debug, "debug mode for builds");
  flags.List("only", &p.only, "only build the given builds by name");
  flags.Usage = [&] { p.usage_calls++; };
  flags.Complain = [&](const std::string& text) { p.complaint += text; };
  auto err = flags.Parse(args);
  p.error = vardex::ErrorText(err);
  p.rest = flags.Args();
  return p;
}

}  // namespace

// The row with "-only" twice expects just "b", showing that a second use replaces the list.
// "-debug" after "t.json" stays an ordinary argument.
TEST(FlagSet, ParsesOptionsBeforeArguments) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::vector<std::string> only;
    std::vector<std::string> rest;
  } cases[] = {
      {{"t.json"}, false, {}, {"t.json"}},
      {{"-debug", "t.json"}, true, {}, {"t.json"}},
      {{"--debug", "t.json"}, true, {}, {"t.json"}},
      {{"-debug=false", "t.json"}, false, {}, {"t.json"}},
      {{"t.json", "-debug"}, false, {}, {"t.json", "-debug"}},
      {{"-only", "a", "-only=b", "t"}, false, {"b"}, {"t"}},
      {{"-only=a, b", "t"}, false, {"a", " b"}, {"t"}},
      {{"-only=", "t"}, false, {""}, {"t"}},
      {{"-only=a,,b", "t"}, false, {"a", "", "b"}, {"t"}},
      {{"--", "-debug"}, false, {}, {"-debug"}},
      {{"-", "x"}, false, {}, {"-", "x"}},
      {{"-debug", "true"}, true, {}, {"true"}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    // The first argument labels a failing row, so a row needs at least one.
    EXPECT_EQ(p.error, "") << c.args[0];
    EXPECT_EQ(p.debug, c.debug) << c.args[0];
    EXPECT_EQ(p.only.values, c.only) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
  }
}

TEST(FlagSet, FailuresComplainAndCallUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-nope", "t"}, "flag provided but not defined: -nope\n"},
      {{"-only"}, "flag needs an argument: -only\n"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_NE(p.error, "");
    // Compares the whole text, including the newline that Fail adds.
    EXPECT_EQ(p.complaint, c.complaint);
    EXPECT_EQ(p.usage_calls, 1);
  }
  // Help ends parsing with an error, yet stays silent apart from the single Usage call.
  for (const char* help : {"-h", "-help", "--help"}) {
    auto p = Parse({help, "t"});
    EXPECT_NE(p.error, "");
    EXPECT_EQ(p.complaint, "") << "help is not a complaint";
    EXPECT_EQ(p.usage_calls, 1);
  }
}

TEST(StringList, TextFormJoinsWithCommas) {
  cli::StringList l;
  // The trailing comma makes a third, empty piece, and joining the pieces restores it.
  l.Set("a,b,");
  EXPECT_EQ(l.values.size(), 3u);
  EXPECT_EQ(l.String(), "a,b,");
}
