/*
 * Runs the validate command on small templates and compares the exit code and the complete Ui
 * output. The tables cover valid templates, errors from creating and from preparing builds, the
 * syntax-only shortcut and bad arguments.
 */
#include "command/validate/validate.h"

#include <gtest/gtest.h>

#include "testing/command/fakes.h"

using cmdtest::FakeEnvironment;
using cmdtest::TemplateFile;

TEST(ValidateCommand, ReportsEveryProblem) {
  // A template without builders counts as valid. In the mixed case a fails on creation and b on
  // preparation, and both must appear in that order with one blank error line between them.
  struct Case {
    std::vector<std::pair<std::string, std::string>> builders;
    std::vector<std::string> flags;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}, 0, {"say: Template validated successfully."}},
      {{{"a", "ok"}}, {}, 0, {"say: Template validated successfully."}},
      {{{"a", "unknown"}, {"b", "prepfail"}},
       {},
       1,
       {"error: Template validation failed. Errors are shown below.\n",
        "error: Build 'a': Builder type not found: unknown",
        "error: ", "error: Errors validating build 'b'. bad config"}},
      {{{"b", "prepfail"}},
       {},
       1,
       {"error: Template validation failed. Errors are shown below.\n",
        "error: Errors validating build 'b'. bad config"}},
      {{{"a", "unknown"}}, {"-syntax-only"}, 0, {"say: Syntax-only check passed. Everything looks okay."}},
  };
  // Copied because the template path is appended to flags, where it has to follow the options.
  for (auto c : cases) {
    TemplateFile tpl(c.builders);
    auto env = std::make_shared<FakeEnvironment>();
    c.flags.push_back(tpl.path());
    EXPECT_EQ(validate::Command().Run(env, c.flags), c.code);
    EXPECT_EQ(env->ui->Lines(), c.lines);
    if (!c.flags.empty() && c.flags[0] == "-syntax-only") {
      // The builder type is unknown here, so success depends on nothing being looked up.
      EXPECT_TRUE(env->lookups.empty());
    }
  }
}

TEST(ValidateCommand, UsageAndParseFailures) {
  TemplateFile bad({});
  bad.Write("not json");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "b"}, {"-syntax-only", bad.path()}}) {
    auto env = std::make_shared<FakeEnvironment>();
    EXPECT_EQ(validate::Command().Run(env, args), 1);
    auto lines = env->ui->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The two-name case also has two arguments, so the first one must be checked as well to tell a
    // parse failure from a usage error.
    if (args.size() == 2 && args[0] == "-syntax-only")
      EXPECT_EQ(lines[0].rfind("error: Failed to parse template: ", 0), 0u);
    else
      EXPECT_EQ(lines[0], "say: " + validate::Command().Help());
  }
}
