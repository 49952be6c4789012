// The demo scripts' own logic, without a build or a real vardex run: the
// work directory they may use, one build at a time, and a signal to the
// demo's process group while vardex runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/util/e2e.h"
#include "testing/util/util.h"
#include "text/shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = VARDEX_SOURCE_DIR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// sh running script after the demo helpers, with $root the given tree.
std::unique_ptr<vtest::Child> Helpers(const std::string& root, const std::string& script) {
  base::ProcessSpec launch;
  launch.path = "/bin/sh";
  launch.args = {"-c", "set -eu; root=" + text::ShellQuote(root) + "; . " +
                           text::ShellQuote(kSource + "/testing/demo_build.sh") + "; " + script};
  return std::make_unique<vtest::Child>(launch, vtest::ChildOptions{});
}

// The demo never empties a directory it did not make.
TEST(DemoWorkDir, RefusesADirectoryOfSomeoneElse) {
  vtest::TempDir tmp;
  const std::string theirs = tmp / "theirs";
  fs::create_directories(theirs);
  std::ofstream(theirs + "/keep.txt") << "mine";
  // The real demo, which refuses before it builds anything.
  for (const char* demo : {"/testing/all/demo.sh", "/testing/vboxmanage/demo.sh"}) {
    SCOPED_TRACE(demo);
    base::ProcessSpec launch;
    launch.path = "/bin/sh";
    launch.args = {kSource + demo, theirs};
    vtest::Child run(launch, vtest::ChildOptions{});
    EXPECT_EQ(run.Code(), 1);
    EXPECT_NE(run.Stderr().find("demo: " + theirs + " is not empty and no demo made it"), std::string::npos)
        << run.Stderr();
    EXPECT_EQ(vtest::ReadFile(theirs + "/keep.txt"), "mine");
    EXPECT_EQ(Lines(vtest::Output("ls", {"-A", theirs})), std::vector<std::string>{"keep.txt"});
  }
  std::ofstream(tmp / "file") << "x";
  auto file = Helpers(tmp.path(), "demo_workdir vardex-demo " + text::ShellQuote(tmp / "file"));
  EXPECT_EQ(file->Code(), 1);
  EXPECT_EQ(vtest::ReadFile(tmp / "file"), "x");
}

TEST(DemoWorkDir, TakesANewAnEmptyOrAnEarlierDemosDirectory) {
  vtest::TempDir tmp;
  const std::string empty = tmp / "empty", fresh = tmp / "new/sub";
  fs::create_directories(empty);
  auto take = [&](const std::string& dir) {
    auto run = Helpers(tmp.path(), "demo_workdir vardex-demo " + text::ShellQuote(dir) + "; echo \"$work\"");
    EXPECT_EQ(run->Code(), 0) << run->Stderr();
    return run->Stdout();
  };
  EXPECT_EQ(take(empty), empty + "\n");
  EXPECT_EQ(take(fresh), fresh + "\n");
  // A later run empties what the first one left, not the directory itself.
  std::ofstream(empty + "/vardex.log") << "old";
  EXPECT_EQ(take(empty), empty + "\n");
  EXPECT_EQ(Lines(vtest::Output("ls", {"-A", empty})), std::vector<std::string>{".vardex-demo"});
  // Also when it is named through a link.
  std::ofstream(empty + "/vardex.log") << "old";
  fs::create_directory_symlink(empty, tmp / "link");
  EXPECT_EQ(take(tmp / "link"), tmp / "link" + "\n");
  EXPECT_EQ(Lines(vtest::Output("ls", {"-A", empty})), std::vector<std::string>{".vardex-demo"});

  // Without one: a new directory for every run, not one that users share.
  std::vector<std::string> made;
  for (int i = 0; i < 2; ++i) {
    auto run = Helpers(tmp.path(), "TMPDIR=" + text::ShellQuote(tmp.path()) + " demo_workdir vardex-demo; echo \"$work\"");
    EXPECT_EQ(run->Code(), 0) << run->Stderr();
    std::string dir = run->Stdout().substr(0, run->Stdout().size() - 1);
    EXPECT_EQ(dir.rfind(tmp / "vardex-demo-", 0), 0u) << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    made.push_back(dir);
  }
  EXPECT_NE(made[0], made[1]);
}

// Two demos started together build one after the other into build/.
TEST(DemoBuild, OneBuildAtATimePerBuildDirectory) {
  vtest::TempDir tree;
  const std::string journal = tree / "journal";
  const std::string fake = "demo_cmake() { echo start >>" + text::ShellQuote(journal) + "; sleep 0.5; echo end >>" +
                           text::ShellQuote(journal) + "; }; demo_serialised demo_cmake";
  auto one = Helpers(tree.path(), fake);
  auto two = Helpers(tree.path(), fake);
  EXPECT_EQ(one->Code(), 0) << one->Stderr();
  EXPECT_EQ(two->Code(), 0) << two->Stderr();
  EXPECT_EQ(Lines(vtest::ReadFile(journal)), (std::vector<std::string>{"start", "end", "start", "end"}));
  EXPECT_NE((one->Stderr() + two->Stderr()).find("demo: waiting for another demo's build in " + tree.path() + "/build"),
            std::string::npos);
}

// A closed terminal or a kill of the demo's job signals its whole process
// group: the stand-ins stay until vardex has cleaned up, vardex gets the
// signal once, and the demo ends with vardex's code.
TEST(DemoSignal, StandInsOutliveVardexWhichGetsTheSignalOnce) {
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    vtest::TempDir tmp;
    const std::string root = tmp / "tree", bin = tmp / "bin", journal = tmp / "journal";
    fs::create_directories(root + "/testing/all");
    fs::create_directories(bin);
    for (const char* f : {"/testing/all/demo.sh", "/testing/all/standins.sh"}) fs::copy_file(kSource + f, root + f);
    // The real helpers, with the build step left out.
    std::ofstream(root + "/testing/demo_build.sh")
        << vtest::ReadFile(kSource + "/testing/demo_build.sh") << "\ndemo_build() { bin=" << text::ShellQuote(bin)
        << "; }\n";
    const std::string prologue = "#!/usr/bin/python3\nimport os, signal, sys, time\nJOURNAL = '" + journal +
                                 "'\ndef note(text):\n    with open(JOURNAL, 'a') as f: f.write(text + '\\n')\n";
    // Lives until its standard input ends, as the real one does.
    tmp.Program("bin/vardex-test-standins",
                prologue + "open(JOURNAL + '.standins', 'w').write(str(os.getpid()))\n"
                           "for s in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):\n"
                           "    signal.signal(s, lambda n, f: note('stand-ins signalled'))\n"
                           "print('FAKE_SETTING=1\\nready', flush=True)\n"
                           "sys.stdin.read()\nnote('stand-ins ended')\n");
    // Cleans up for a moment after a signal, checking on the stand-ins.
    tmp.Program("bin/vardex",
                prologue + "got = []\n"
                           "for s in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):\n"
                           "    signal.signal(s, lambda n, f: got.append(n))\n"
                           "note('vardex started ' + os.environ.get('FAKE_SETTING', ''))\n"
                           "while not got: time.sleep(0.05)\n"
                           "time.sleep(0.5)\n"
                           "pid = int(open(JOURNAL + '.standins').read())\n"
                           "os.kill(pid, 0)\n"
                           "note('vardex cleaned up with the stand-ins there, signals %s' % got)\n"
                           "sys.exit(1)\n");

    base::ProcessSpec launch;
    launch.path = "/bin/sh";
    launch.args = {root + "/testing/all/demo.sh", tmp / "work"};
    vtest::Child demo(launch, vtest::ChildOptions{});  // its own process group, as a terminal's job
    ASSERT_TRUE(vtest::Eventually([&] { return vtest::ReadFile(journal).find("vardex started 1") != std::string::npos; },
                                  20s))
        << demo.Stderr() << vtest::ReadFile(journal);
    ASSERT_EQ(::kill(-demo.Pid(), sig), 0);
    EXPECT_EQ(demo.Code(30s), 1) << demo.Stdout() << demo.Stderr();
    EXPECT_TRUE(vtest::Eventually([&] { return vtest::ReadFile(journal).find("stand-ins ended") != std::string::npos; }));
    EXPECT_EQ(Lines(vtest::ReadFile(journal)),
              (std::vector<std::string>{"vardex started 1",
                                        "vardex cleaned up with the stand-ins there, signals [" + std::to_string(sig) + "]",
                                        "stand-ins ended"}));
  }
}

}  // namespace
