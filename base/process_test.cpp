/*
 * Checks base::Run, base::Process and base::LookPath against real programs, mostly short /bin/sh
 * scripts built by Shell. Many scripts print what they see from inside, such as their pid, group,
 * session, descriptors or environment, and the tests compare that with what this process expects.
 * Tests that change PATH or the handling of SIGINT restore it before asserting on the results,
 * because a failed ASSERT leaves the test at once and would pass the change on to later ones.
 */
#include "base/process.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

base::ProcessSpec Shell(std::string script) {
  base::ProcessSpec launch;
  launch.path = "/bin/sh";
  // These become argv[1] and argv[2]; argv[0] comes from path.
  launch.args = {"-c", std::move(script)};
  return launch;
}

using TempDir = vtest::TempDir;

TEST(ProcessTest, RunReportsExitCodesAndBothStreams) {
  // In the scripts $$ is the shell's own pid, so those rows have the shell end itself by a signal.
  // The one that prints "before" also shows that output written ahead of the kill is still
  // collected.
  const struct {
    std::string script;
    int exit_status;
    int signal;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
      {"printf partial; exit 1", 1, 0, "partial", ""},
      {"echo bad >&2; exit 3", 3, 0, "", "bad\n"},
      {"exit 255", 255, 0, "", ""},
      {"echo before; kill -9 $$", -1, SIGKILL, "before\n", ""},
      {"kill -TERM $$", -1, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [res, err] = base::Run(Shell(c.script));
    // The streamed message is evaluated only when the assertion fails, so err is not null where it
    // is dereferenced.
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(res.exit_status, c.exit_status);
    EXPECT_EQ(res.signal, c.signal);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
  }
}

TEST(ProcessTest, RunReadsLargeOutputOnBothStreamsAtOnce) {
  // Both streams far beyond a pipe's buffer, written at the same time: a
  // runner that reads one stream to its end first would deadlock.
  constexpr size_t kSize = 8 << 20;
  // The first pipeline runs in the background while the second fills standard output, and wait
  // keeps the shell until both are done. 8388608 is 8 << 20, the same as kSize. Each stream has
  // its own letter, so bytes that landed in the wrong string would be found below.
  auto [res, err] =
      base::Run(Shell("head -c 8388608 /dev/zero | tr '\\0' e >&2 & head -c 8388608 /dev/zero | tr '\\0' o; wait"));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(res.exit_status, 0);
  ASSERT_EQ(res.out.size(), kSize);
  ASSERT_EQ(res.err.size(), kSize);
  EXPECT_EQ(res.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(res.err.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessTest, RunFeedsStandardInput) {
  std::string big(4 << 20, 'x');
  // Puts a newline at 0, 1000, 2000 and so on, so the 4194304 bytes are split into lines.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  const struct {
    const char* what;
    std::string script;
    std::optional<std::string> input;
    std::string out;
  } cases[] = {
      {"small input", "cat", std::string("hello\nworld"), "hello\nworld"},
      // cat writes while its input is still being fed.
      {"input and output larger than the pipes", "cat", big, big},
      {"empty input is an immediate end", "cat; echo done", std::string(), "done\n"},
      {"no input reads /dev/null", "cat; echo done", std::nullopt, "done\n"},
      // The child leaves without reading: no SIGPIPE may end this process.
      {"child ignores its input", "echo gone", big, "gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ProcessSpec launch = Shell(c.script);
    // An empty string and nullopt take different ways to the same output: the first gets a pipe
    // that Run closes at once, the second gets /dev/null.
    launch.stdin_data = c.input;
    auto [res, err] = base::Run(launch);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(res.exit_status, 0);
    // A plain truth test with the size as its message, since EXPECT_EQ would print megabytes on a
    // mismatch.
    EXPECT_TRUE(res.out == c.out) << "got " << res.out.size() << " bytes";
  }
}

TEST(ProcessTest, RunUsesEnvironmentAndDirectory) {
  TempDir dir{"process_test"};
  // "${HOME-unset}" prints "unset" only if HOME is missing, which shows that the list replaces our
  // environment instead of adding to it.
  base::ProcessSpec launch = Shell("echo \"$FOO\"; pwd; echo \"${HOME-unset}\"");
  launch.env = std::vector<std::string>{"FOO=bar baz"};
  launch.dir = dir.path();
  auto [res, err] = base::Run(launch);
  ASSERT_EQ(err, nullptr) << err->Error();
  // The child has no PWD to go by, so its shell reports the directory with links resolved; the
  // expected path must be resolved too.
  const std::string real_dir = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(res.out, "bar baz\n" + real_dir + "\nunset\n");

  // Without an environment list the child inherits ours.
  auto [inherited, err2] = base::Run(Shell("printf %s \"$PATH\""));
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(inherited.out, getenv("PATH"));

  // A relative program path is taken from the child's directory.
  dir.Program("hello.sh", "#!/bin/sh\necho from dir\n");
  base::ProcessSpec rel;
  // The slash keeps LookPath out of it, and the child changes directory before it executes, so the
  // name need not exist in this process's own directory.
  rel.path = "./hello.sh";
  rel.dir = dir.path();
  auto [rel_res, rel_err] = base::Run(rel);
  ASSERT_EQ(rel_err, nullptr) << rel_err->Error();
  EXPECT_EQ(rel_res.out, "from dir\n");
}

TEST(ProcessTest, StartFailuresAreErrors) {
  // The rows fail at different points. A path with a slash goes straight to posix_spawn, whose
  // error number gives the text, while a bare name fails in LookPath before a pipe or a child
  // exists.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/nonexistent/tool", "starting /nonexistent/tool: No such file or directory"},
      {"vardex-no-such-program", "exec: \"vardex-no-such-program\": executable file not found in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::ProcessSpec launch;
    launch.path = c.path;
    auto [res, err] = base::Run(launch);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want);
  }
}

TEST(ProcessTest, LookPathSearchesLikeAShell) {
  TempDir first{"process_test"}, second{"process_test"};
  first.File("tool", "#!/bin/sh\n");  // not executable: skipped
  const std::string tool = second.Program("tool", "#!/bin/sh\necho found\n");
  std::filesystem::create_directory(first.path() + "/dirtool");
  std::filesystem::create_directory(second.path() + "/dirtool");  // directories never match

  // Copied into a string because the pointer getenv returns may not survive the setenv that
  // follows.
  const std::string saved = getenv("PATH");
  setenv("PATH", (first.path() + ":" + second.path() + ":/bin:/usr/bin").c_str(), 1);
  auto [found, err] = base::LookPath("tool");
  auto [dir_found, dir_err] = base::LookPath("dirtool");
  auto [sh, sh_err] = base::LookPath("sh");
  // Run finds programs the same way.
  base::ProcessSpec launch;
  launch.path = "tool";
  auto [res, run_err] = base::Run(launch);
  setenv("PATH", saved.c_str(), 1);

  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(found, tool);
  EXPECT_EQ(dir_err->Error(), "exec: \"dirtool\": executable file not found in PATH");
  ASSERT_EQ(sh_err, nullptr);
  // /bin stands ahead of /usr/bin in the PATH set above, so the match there wins even where both
  // have sh.
  EXPECT_EQ(sh, "/bin/sh");
  ASSERT_EQ(run_err, nullptr) << run_err->Error();
  EXPECT_EQ(res.out, "found\n");

  // A name with a slash is used as it is, without a search.
  auto [direct, direct_err] = base::LookPath(tool);
  EXPECT_EQ(direct_err, nullptr);
  EXPECT_EQ(direct, tool);
  // The same file that the search silently passed over is an error when named directly, since
  // there is no next directory to try.
  auto [plain, plain_err] = base::LookPath(first.path() + "/tool");
  ASSERT_NE(plain_err, nullptr);
  EXPECT_EQ(plain_err->Error(), "exec: " + first.path() + "/tool: not an executable file");
  EXPECT_NE(base::LookPath("").err, nullptr);
}

TEST(ProcessTest, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // Ignored and blocked here; the child must still be ended by SIGINT.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_action);
  sigset_t set, old_mask;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask);

  // Had the child inherited either the ignored or the blocked state, its kill would have no effect
  // and "survived" would be printed.
  auto [res, err] = base::Run(Shell("kill -INT $$; echo survived"));

  // The mask goes back first, while SIGINT is still ignored, so one that arrived in the meantime
  // is dropped instead of ending the test program.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_action, nullptr);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(res.signal, SIGINT);
  EXPECT_EQ(res.exit_status, -1);
  EXPECT_EQ(res.out, "");
}

TEST(ProcessTest, NewSessionAndNoLeakedDescriptors) {
  // A descriptor opened without close-on-exec must not reach the child.
  const int leaky = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are open in the child anyway, so a lower one would prove nothing.
  ASSERT_GE(leaky, 3);
  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session);
    // Field 6 of the stat line is the session id. Splitting at spaces works because the command
    // name in field 2, sh, has none. Listing /proc/$$/fd shows the shell's descriptors, not those
    // of ls.
    base::ProcessSpec launch = Shell("echo $$; cut -d' ' -f6 /proc/$$/stat; ls /proc/$$/fd");
    launch.new_session = new_session;
    auto [res, err] = base::Run(launch);
    ASSERT_EQ(err, nullptr) << err->Error();
    std::istringstream lines(res.out);
    std::string pid, sid, fd;
    std::getline(lines, pid);
    std::getline(lines, sid);
    // A session leader's session id equals its pid. Without new_session the child gets only a
    // group of its own and keeps our session, so the two differ.
    EXPECT_EQ(pid == sid, new_session) << res.out;
    std::vector<std::string> fds;
    while (std::getline(lines, fd)) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  }
  close(leaky);
}

// A tool run to its end has a process group of its own, so an interrupt that
// a terminal sends to our group reaches us alone; a started child stays in
// ours unless asked.
TEST(ProcessTest, RunStartsTheChildInAGroupOfItsOwn) {
  // Field 5 is the process group id; it equals the pid when the child leads its group.
  const std::string script = "echo $$; cut -d' ' -f5 /proc/$$/stat";
  auto [res, err] = base::Run(Shell(script));
  ASSERT_EQ(err, nullptr) << err->Error();
  std::istringstream lines(res.out);
  std::string pid, pgid;
  std::getline(lines, pid);
  std::getline(lines, pgid);
  // Shell leaves own_group false, so the match shows that Run sets it by itself.
  EXPECT_EQ(pid, pgid) << res.out;
  EXPECT_NE(pgid, std::to_string(getpgrp()));

  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group);
    base::ProcessSpec launch = Shell(script);
    launch.own_group = own_group;
    auto [p, start_err] = base::Process::Start(launch, {true, false});
    ASSERT_EQ(start_err, nullptr) << start_err->Error();
    std::string out;
    char buf[256];
    // read returns 0 once the child's end of the pipe is closed, which ends the loop before Wait
    // is called.
    for (ssize_t n; (n = read(p->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(p->Wait().value.code, 0);
    std::istringstream started(out);
    std::getline(started, pid);
    std::getline(started, pgid);
    EXPECT_EQ(pgid == std::to_string(getpgrp()), !own_group) << out;
  }
}

// Outside our group, a tool no longer goes with a terminal's interrupt; it
// goes with this process instead, so none outlives a plugin.
TEST(ProcessDeathTest, AToolStillRunningEndsWhenThisProcessExits) {
  TempDir tmp;
  const std::string pid_file = tmp.path() + "/pid";
  // The block runs in a process of its own, whose exit must take the tool along; the pid file is
  // how this test learns the tool's id. The script writes under another name and renames, so the
  // file never appears half-written, and exec lets sleep keep the recorded pid. The loop waits up
  // to 1000 times 10 ms for the file, then std::exit runs the exit handlers while the detached
  // thread is still inside Run.
  EXPECT_EXIT(
      {
        std::thread([&] { (void)base::Run(Shell("echo $$ >" + pid_file + ".new && mv " + pid_file + ".new " +
                                                pid_file + " && exec sleep 30")); })
            .detach();
        for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) usleep(10 * 1000);
        std::exit(0);
      },
      [](int) { return true; }, "");
  std::string text = vtest::ReadFile(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t tool = static_cast<pid_t>(std::stol(text));
  // This process is not the tool's parent and cannot wait for it, so its end is polled for.
  EXPECT_TRUE(vtest::Eventually([&] { return !vtest::Running(tool); }, std::chrono::seconds(10)));
  // Keeps a failed test from leaving the sleep behind.
  if (vtest::Running(tool)) kill(tool, SIGKILL);
}

TEST(ProcessTest, ProcessPipesWaitAndKill) {
  base::ProcessSpec launch = Shell("echo hello; echo oops >&2; exit 4");
  auto [p, err] = base::Process::Start(launch, {true, true});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_GT(p->Pid(), 0);
  // No stdin_data was given, so no pipe was made and the accessor stays at -1.
  EXPECT_LT(p->StdinFd(), 0);
  auto read_all = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  // Reading one stream to its end before the other works here because the few bytes on standard
  // error fit into the pipe's buffer.
  EXPECT_EQ(read_all(p->StdoutFd()), "hello\n");
  EXPECT_EQ(read_all(p->StderrFd()), "oops\n");
  auto [status, wait_err] = p->Wait();
  ASSERT_EQ(wait_err, nullptr);
  EXPECT_EQ(status.code, 4);
  EXPECT_FALSE(status.Signaled());
  EXPECT_EQ(status.String(), "exit status 4");
  EXPECT_EQ(p->Wait().value.code, 4);  // the same status again
  // The child was reaped by the Wait above, so the refusal comes from the object's own state and
  // no signal is sent.
  ASSERT_NE(p->Kill(SIGTERM), nullptr);
  EXPECT_EQ(p->Kill(SIGTERM)->Error(), "process already finished");
}

TEST(ProcessTest, KillFromAnotherThreadEndsAWait) {
  // exec replaces the shell with sleep, so the signal hits the sleeping program itself and leaves
  // no grandchild.
  auto [p, err] = base::Process::Start(Shell("exec sleep 30"), {});
  ASSERT_EQ(err, nullptr) << err->Error();
  auto [early, early_err] = p->TryWait();
  ASSERT_EQ(early_err, nullptr);
  EXPECT_FALSE(early.has_value());

  base::ExitStatus waited;
  // The thread gets a plain pointer while the test keeps ownership. The join comes before waited
  // is read and before the object is destroyed.
  std::thread waiter([&, p = p.get()] { waited = p->Wait().value; });
  // Gives the thread time to block in Wait. If it has not got that far the result is the same,
  // because Kill does not reap.
  usleep(50 * 1000);
  EXPECT_EQ(p->Kill(SIGTERM), nullptr);
  waiter.join();
  EXPECT_EQ(waited.signal, SIGTERM);
  EXPECT_EQ(waited.code, -1);
  EXPECT_EQ(waited.String(), "signal 15 (Terminated)");
  auto [late, late_err] = p->TryWait();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->signal, SIGTERM);
}

TEST(ProcessTest, DestroyingAnUnwaitedProcessKillsAndReapsIt) {
  pid_t pid;
  {
    auto [p, err] = base::Process::Start(Shell("exec sleep 30"), {true, false});
    ASSERT_EQ(err, nullptr) << err->Error();
    pid = p->Pid();
  }
  // Signal 0 only asks whether the id exists. An ended but unreaped child would still be found, so
  // ESRCH shows that the destructor reaped it as well.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
