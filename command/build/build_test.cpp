/*
 * Runs the build command in process against a fake environment and template files written for each
 * test, then checks the exit code and the recorded Ui lines. A recorded line starts with "say: "
 * or "error: ", so a test sees which Ui call a text went to as well as its wording. The builder
 * type in a template picks how the fake behaves, and the on_builder hook steps in at lookup to
 * delay or fail it. The builder counter, the interrupt hub and the thread start hook belong to the
 * whole process, so tests reset the counter before they read it.
 */
#include "command/build/build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/interrupt.h"
#include "base/thread.h"
#include "testing/command/fakes.h"

using cmdtest::FakeEnvironment;
using cmdtest::TemplateFile;

namespace {

// Built during static initialization, before main, so Help must not depend on globals that another
// source file initializes.
const std::string kHelpSay = "say: " + build::Command().Help();

// Wraps text in an ANSI sequence with a fixed black background (40) and a reset at the end.
// Colored(32, true, "x") gives ESC[1;32;40m, then x, then ESC[0m.
std::string Colored(int color, bool bold, const std::string& text) {
  return fmt::format("\x1b[{};{};40m{}\x1b[0m", bold ? 1 : 0, color, text);
}

}  // namespace

TEST(BuildCommand, UsageErrors) {
  TemplateFile tpl({{"a", "ok"}});
  std::string dir = std::filesystem::path(tpl.path()).parent_path().string();
  // Expected lines are compared whole and in order. The second case has the flag after the
  // template path, which is not accepted there and brings up the help text. Giving both -only and
  // -except is the one usage mistake here that sends the help through Error.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {kHelpSay}},
      {{tpl.path(), "-debug"}, {kHelpSay}},
      {{"-h"}, {kHelpSay}},
      {{"-nope", tpl.path()}, {kHelpSay}},
      {{"-only=a", "-except=b", tpl.path()},
       {"error: Only one of '-except' or '-only' may be specified.\n", "error: " + build::Command().Help()}},
      {{"/nonexistent/t.json"},
       {"error: Failed to read template file: open /nonexistent/t.json: No such file or directory"}},
      // A directory opens but cannot be read: a read failure, not a parse one.
      {{dir}, {"error: Failed to read template file: read " + dir + ": Is a directory"}},
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<FakeEnvironment>();
    EXPECT_EQ(build::Command().Run(env, c.args), 1);
    EXPECT_EQ(env->ui->Lines(), c.lines);
    // Bad usage and unreadable files must be turned down before any component is looked up.
    EXPECT_TRUE(env->lookups.empty());
  }
}

TEST(BuildCommand, ParseAndCreateFailures) {
  TemplateFile bad({});
  bad.Write("{");
  auto env = std::make_shared<FakeEnvironment>();
  EXPECT_EQ(build::Command().Run(env, {bad.path()}), 1);
  ASSERT_EQ(env->ui->Lines().size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the parser free to word the rest of the
  // message.
  EXPECT_EQ(env->ui->Lines()[0].rfind("error: Failed to parse template: ", 0), 0u);

  TemplateFile unknown({{"a", "unknown"}});
  // A fresh environment keeps the line recorded for the broken template out of the exact
  // comparison below.
  env = std::make_shared<FakeEnvironment>();
  EXPECT_EQ(build::Command().Run(env, {unknown.path()}), 1);
  EXPECT_EQ(env->ui->Lines(),
            std::vector<std::string>{"error: Failed to create build 'a': \n\nBuilder type not found: unknown"});
}

// Builder plugins start side by side: every lookup is under way before any
// returns. The builds keep the template's order, also when the lookups
// return the other way round.
TEST(BuildCommand, CreatesBuildsSideBySideInTemplateOrder) {
  constexpr int kBuilds = 4;
  std::vector<std::pair<std::string, std::string>> builds;
  for (int i = 0; i < kBuilds; ++i) builds.emplace_back("b" + std::to_string(i), "ok" + std::to_string(i));
  TemplateFile tpl(builds);
  auto env = std::make_shared<FakeEnvironment>();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, returned = 0, most = 0;
  env->on_builder = [&](const std::string& type) -> vardex::Error {
    // The last character of the type is the build's index, so "ok2" gives 2. This holds for single
    // digits only: kBuilds must not go above ten.
    int index = type.back() - '0';
    std::unique_lock lock(mu);
    // Tracks the highest number of lookups under way at once. Run one after another they would
    // give 1-0, 2-1, 3-2 and so on, never more than 1; side by side the fourth arrival gives 4-0.
    most = std::max(most, ++arrived - returned);
    cv.notify_all();
    // The wait lets go of the mutex so the other lookups can arrive. Its time limit turns a serial
    // implementation into a failed check on most instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return arrived == kBuilds; });
    // The last build's lookup returns first, the first build's last.
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return returned == kBuilds - 1 - index; });
    // Index 3 waits for returned == 0 and passes at once, index 2 then waits for 1, and index 0
    // waits for 3. Each return thus releases exactly the next lower index.
    ++returned;
    cv.notify_all();
    return nullptr;
  };
  EXPECT_EQ(build::Command().Run(env, {tpl.path()}), 0);
  EXPECT_EQ(most, kBuilds) << "lookups one after another";
  auto lines = env->ui->Lines();
  int colors[] = {32, 36, 35, 33};
  // Has to be an ASSERT, since the loop below indexes the first kBuilds lines.
  ASSERT_GE(lines.size(), size_t{kBuilds});
  for (int i = 0; i < kBuilds; ++i)
    EXPECT_EQ(lines[i], "say: " + Colored(colors[i], true, "b" + std::to_string(i) + " output will be in this color."));
}

// The first build in template order that cannot be created is the one
// reported, whichever lookup failed first, and no build is prepared or run.
TEST(BuildCommand, FirstCreationFailureInOrderEndsBeforeAnyRun) {
  // b and d fail at lookup, d first in time, while e would fail only in Prepare. Reporting by time
  // would name d, and preparing too early would show e's error.
  TemplateFile tpl({{"a", "ok"}, {"b", "slowfail"}, {"c", "ok"}, {"d", "fail"}, {"e", "prepfail"}});
  auto env = std::make_shared<FakeEnvironment>();
  std::mutex mu;
  std::condition_variable cv;
  bool d_failed = false;
  env->on_builder = [&](const std::string& type) -> vardex::Error {
    std::unique_lock lock(mu);
    if (type == "fail") {
      d_failed = true;
      cv.notify_all();
      return vardex::MakeError("cannot start d");
    }
    if (type == "slowfail") {
      // Holds b's failure back until d has failed. The wait releases mu, which d's lookup needs to
      // set the flag.
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return d_failed; });
      return vardex::MakeError("cannot start b");
    }
    return nullptr;
  };
  cmdtest::FakeBuilder::running = 0;
  EXPECT_EQ(build::Command().Run(env, {tpl.path()}), 1);
  EXPECT_EQ(env->ui->Lines(), std::vector<std::string>{"error: Failed to create build 'b': \n\ncannot start b"});
  EXPECT_EQ(cmdtest::FakeBuilder::running, 0);
}

TEST(BuildCommand, RunsBuildsInColorAndReports) {
  TemplateFile tpl({{"a", "ok"}, {"b", "runfail"}, {"c", "empty"}, {"d", "ok"}, {"e", "ok"}, {"f", "ok"}});
  auto env = std::make_shared<FakeEnvironment>();
  EXPECT_EQ(build::Command().Run(env, {tpl.path()}), 1);
  auto ui = env->ui;
  // Colors go by position in the template and there are five of them, so the sixth build, f,
  // starts again at 32.
  int colors[] = {32, 36, 35, 33, 34, 32};
  std::string names = "abcdef";
  for (int i = 0; i < 6; ++i) {
    std::string n(1, names[i]);
    EXPECT_TRUE(ui->Has("say: " + Colored(colors[i], true, n + " output will be in this color."))) << n;
  }
  EXPECT_TRUE(ui->Has("say: "));
  EXPECT_TRUE(ui->Has("error: " + Colored(31, true, "Build 'b' errored: boom")));
  EXPECT_TRUE(ui->Has("say: " + Colored(32, true, "Build 'a' finished.")));
  EXPECT_TRUE(ui->Has("error: \n==> Some builds didn't complete successfully and had errors:"));
  EXPECT_TRUE(ui->Has("error: --> b: boom"));
  EXPECT_TRUE(ui->Has("say: \n==> Builds finished. The artifacts of successful builds are:"));
  // The percent sign must come through as it stands, which it might not if artifact text were ever
  // used as a format string.
  EXPECT_TRUE(ui->Has("say: --> a: art of a 100%"));
  // A build that made nothing has an empty list: no line of its own.
  for (const auto& line : ui->Lines()) EXPECT_NE(line.rfind("say: --> c:", 0), 0u) << line;
  // The report comes after every build's own lines.
  auto lines = ui->Lines();
  EXPECT_EQ(lines.back().rfind("say: --> f: ", 0), 0u);
}

TEST(BuildCommand, ExitsOneWhenAnySelectedBuildErrored) {
  TemplateFile tpl({{"good", "ok"}, {"bad", "runfail"}, {"none", "empty"}});
  // A build without artifacts still counts as a success, so -only=none exits 0. One errored build
  // makes the exit code 1 even when others succeed, in debug mode too.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-only=good"}, 0},  {{"-only=none"}, 0},   {{"-only=bad"}, 1},
      {{"-except=bad"}, 0}, {{"-except=good"}, 1}, {{}, 1},
      {{"-debug"}, 1},
  };
  for (auto c : cases) {
    // Taken before the path is appended; afterwards args[0] of the case without flags would be the
    // template path.
    std::string name = c.args.empty() ? "all" : c.args[0];
    c.args.push_back(tpl.path());
    auto env = std::make_shared<FakeEnvironment>();
    EXPECT_EQ(build::Command().Run(env, c.args), c.code) << name;
    // The reports are the same either way.
    EXPECT_EQ(env->ui->Has("error: --> bad: boom"), c.code == 1) << name;
  }
}

TEST(BuildCommand, SelectsBuildsWithOnlyAndExcept) {
  TemplateFile tpl({{"a", "ok"}, {"b", "ok"}, {" b", "ok"}});
  // Shows three rules of selection: a repeated flag replaces the earlier one, names are split at
  // commas without trimming, so "a, b" means "a" and " b", and -only= with nothing after it builds
  // nothing yet exits 0. Artifacts are listed by name, not in template order: " b" stands last in
  // the template but sorts before "a".
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> built;
  } cases[] = {
      {{"-only=a", "-only=b"}, {"b"}},
      {{"-only=a, b"}, {" b", "a"}},
      {{"-except=a,b"}, {" b"}},
      {{"-only="}, {}},
  };
  for (auto c : cases) {
    auto env = std::make_shared<FakeEnvironment>();
    c.args.push_back(tpl.path());
    EXPECT_EQ(build::Command().Run(env, c.args), 0);
    std::vector<std::string> built;
    // The prefix "say: --> " is nine characters long, so the build name runs from offset 9 to the
    // next colon. Names in this template must therefore not contain a colon.
    for (const auto& line : env->ui->Lines())
      if (line.rfind("say: --> ", 0) == 0) built.push_back(line.substr(9, line.find(':', 9) - 9));
    EXPECT_EQ(built, c.built) << c.args[0];
    if (c.built.empty()) {
      EXPECT_EQ(env->ui->Lines().back(), "say: \n==> Builds finished but no artifacts were created.");
    }
  }
}

TEST(BuildCommand, PrepareFailureStopsBeforeAnyRun) {
  // a prepares without trouble, so a command that started each build right after preparing it
  // would already have run a when b fails.
  TemplateFile tpl({{"a", "ok"}, {"b", "prepfail"}});
  auto env = std::make_shared<FakeEnvironment>();
  cmdtest::FakeBuilder::running = 0;
  EXPECT_EQ(build::Command().Run(env, {tpl.path()}), 1);
  EXPECT_EQ(env->ui->Lines().back(), "error: bad config");
  EXPECT_EQ(cmdtest::FakeBuilder::running, 0);
}

TEST(BuildCommand, InterruptCancelsEveryRunningBuild) {
  // Must come before the signal is sent: the default action of SIGINT would end the test process
  // itself.
  base::InterruptHub::Install();
  TemplateFile tpl({{"a", "block"}, {"b", "block"}, {"c", "ok"}});
  auto env = std::make_shared<FakeEnvironment>();
  cmdtest::FakeBuilder::running = 0;
  // Waits up to five seconds (500 times 10 ms) for the builders to start, then sends the signal
  // whether or not they did. Otherwise the blocking builds could keep Run from returning.
  std::thread interrupter([] {
    for (int i = 0; i < 500 && cmdtest::FakeBuilder::running < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(build::Command().Run(env, {tpl.path()}), 1);
  interrupter.join();
  auto ui = env->ui;
  EXPECT_EQ(ui->Lines().back(), "say: Cleanly cancelled builds after being interrupted.");
  EXPECT_TRUE(ui->Has("error: " + Colored(31, true, "Build 'a' errored: Build was cancelled.")));
  EXPECT_TRUE(ui->Has("error: " + Colored(31, true, "Build 'b' errored: Build was cancelled.")));
  // An interrupted run ends without an artifact report, even if c finished in time.
  for (const auto& line : ui->Lines()) EXPECT_EQ(line.find("==> Builds finished"), std::string::npos);
}

// While the builds run, their interrupt watchers sleep: the process makes
// next to no voluntary context switches over half a second. The interrupt
// still wakes every one of them.
TEST(BuildCommand, InterruptWatchersSleepUntilTheInterrupt) {
  base::InterruptHub::Install();
  constexpr int kBuilds = 20;
  std::vector<std::pair<std::string, std::string>> builds;
  for (int i = 0; i < kBuilds; ++i) builds.emplace_back("b" + std::to_string(i), "block");
  TemplateFile tpl(builds);
  auto env = std::make_shared<FakeEnvironment>();
  cmdtest::FakeBuilder::running = 0;
  // Starts at -1, which is neither of the exit codes, and is atomic because the command's thread
  // writes it.
  std::atomic<int> code{-1};
  std::thread command([&] { code = build::Command().Run(env, {tpl.path()}); });
  for (int i = 0; i < 1000 && cmdtest::FakeBuilder::running < kBuilds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must not become an ASSERT: returning early would destroy a joinable std::thread, which
  // terminates the process, and would skip the signal that unblocks the builds.
  EXPECT_EQ(cmdtest::FakeBuilder::running, kBuilds) << "builds did not start";
  auto switches = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Counts how often threads of this process gave up the processor to wait. A sleeping watcher
    // adds nothing, while a polling one adds a switch each time it goes back to sleep.
    return u.ru_nvcsw;
  };
  // Gives the threads time to reach their waits, so that startup switches fall before the first
  // sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long before = switches();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = switches();
  // Leaves room for the test thread's own sleep. Twenty watchers that polled every 100 ms would
  // make about 100 switches in this half second.
  EXPECT_LE(after - before, 4);

  ::kill(::getpid(), SIGINT);
  command.join();
  EXPECT_EQ(code.load(), 1);
  EXPECT_EQ(env->ui->Lines().back(), "say: Cleanly cancelled builds after being interrupted.");
  for (int i = 0; i < kBuilds; ++i) {
    std::string name = "b" + std::to_string(i);
    EXPECT_TRUE(env->ui->Has("error: " + Colored(31, true, "Build '" + name + "' errored: Build was cancelled.")))
        << name;
  }
}

// A build the system has no thread for errors without running; the others
// still run, and every build is reported.
TEST(BuildCommand, ABuildWithoutAThreadErrorsAndTheOthersRun) {
  TemplateFile tpl({{"a", "ok"}, {"b", "ok"}, {"c", "ok"}});
  // Each build starts a watcher, then its runner.
  struct Case {
    // How many thread starts succeed before one is refused. Starts 0 and 1 belong to a, 2 and 3 to
    // b, 4 and 5 to c, so 3 hits b's runner and 0 hits a's watcher; losing either one fails that
    // build alone.
    int starts;
    std::string failed;
  } cases[] = {{0, "a"}, {1, "a"}, {3, "b"}, {5, "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    auto env = std::make_shared<FakeEnvironment>();
    base::FailThreadStartAfterForTest(c.starts);
    EXPECT_EQ(build::Command().Run(env, {tpl.path()}), 1);
    // Disarms the hook, which would otherwise reach into later cases and tests.
    base::FailThreadStartAfterForTest(-1);
    auto ui = env->ui;
    std::string why = "no thread to run the build on: thread start refused: Resource temporarily unavailable";
    EXPECT_TRUE(ui->Has("error: --> " + c.failed + ": " + why));
    for (std::string n : {"a", "b", "c"}) {
      EXPECT_EQ(ui->Has("say: --> " + n + ": art of " + n + " 100%"), n != c.failed) << n;
      EXPECT_EQ(ui->Has("say: " + Colored(n == "a"   ? 32
                                          : n == "b" ? 36
                                                     : 35,
                                          true, "Build '" + n + "' finished.")),
                n != c.failed)
          << n;
    }
  }
}

TEST(BuildCommand, DebugRunsOneAfterAnother) {
  TemplateFile tpl({{"a", "ok"}, {"b", "ok"}});
  auto env = std::make_shared<FakeEnvironment>();
  EXPECT_EQ(build::Command().Run(env, {"-debug", tpl.path()}), 0);
  EXPECT_TRUE(env->ui->Has("say: Debug mode enabled. Builds will not be parallelized."));
  // Each build finishes before the next one says anything.
  auto lines = env->ui->Lines();
  // Both start at 0, so the comparison fails if b never reports that it is running.
  size_t a_done = 0, b_run = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Build 'a' finished.") != std::string::npos) a_done = i;
    if (lines[i].find("==> b: running") != std::string::npos) b_run = i;
  }
  EXPECT_LT(a_done, b_run);
}
