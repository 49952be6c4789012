/*
 * Checks the driver against small shell scripts that play VBoxManage, so real processes, exit
 * codes and signals are involved. FakeProgram writes such a script into its own temporary
 * directory, and the driver is given its path. Tests that care about arguments let the script
 * append them to a file and read that back. LogCapture collects the log lines written while it is
 * alive, and the parsers are also called directly with literal output.
 */
#include "builder/virtualbox/driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "testing/util/util.h"

namespace virtualbox {
namespace {

// A fake VBoxManage: a shell script with a given body.
class FakeProgram {
 public:
  // The body becomes the whole script after the interpreter line; with an empty body the program
  // does nothing and succeeds.
  explicit FakeProgram(const std::string& body) : path_(dir_.Program("VBoxManage", "#!/bin/sh\n" + body + "\n")) {}
  const std::string& Path() const { return path_; }
  std::string Args() const { return vtest::ReadFile(ArgsFile()); }
  // Names the file without creating it: a script has to write there before Args can read anything
  // useful.
  std::string ArgsFile() const { return dir_ / "args"; }

 private:
  // Must stay declared above path_: members are initialised in declaration order, and the
  // initialiser of path_ uses dir_.
  vtest::TempDir dir_{"vbox-driver"};
  std::string path_;
};

using LogCapture = vtest::LogCapture;

TEST(VirtualBoxDriverTest, VBoxManageErrorCarriesTrimmedStderrAndLogsBothStreams) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    std::string stdout_line, stderr_line;
  };
  // The scripts cover success, failure with and without stderr text, and death by signal. In the
  // last two, the shell sends the signal to itself through $$, so the driver sees a signal instead
  // of an exit code.
  const Case cases[] = {
      {"echo '  done  '; exit 0", "", "stdout: done", "stderr: "},
      {"echo out; printf ' boom \\n' >&2; exit 1", "VBoxManage error: boom", "stdout: out", "stderr: boom"},
      {"exit 3", "VBoxManage error: ", "stdout: ", "stderr: "},
      // Ended by a signal: said so, never an empty complaint.
      {"kill -INT $$", "VBoxManage was killed by signal 2", "stdout: ", "stderr: "},
      {"echo gone >&2; kill -TERM $$", "VBoxManage was killed by signal 15: gone", "stdout: ", "stderr: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeProgram program(c.body);
    LogCapture log;
    VBox42Driver driver(program.Path());
    // The argument with a space shows in the log that arguments are quoted one by one.
    auto err = driver.VBoxManage({"createvm", "--name", "a b"});
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    auto lines = log.Lines();
    // A run logs three lines in a fixed order, on success and failure alike: command, stdout,
    // stderr. The indexes below rely on this.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"(Executing VBoxManage: "createvm", "--name", "a b")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(c.stdout_line), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(c.stderr_line), std::string::npos) << lines[2];
  }
}

TEST(VirtualBoxDriverTest, MaskedRunLogsTheMaskAndSendsTheArguments) {
  // This program is never run. It lends its args file to the recorder, whose script text needs
  // that path before the recorder exists.
  FakeProgram program("");
  // Writes a bar after each argument, so the boundaries between arguments stay visible in the
  // file.
  std::string body = "for a in \"$@\"; do printf '%s|' \"$a\" >> '" + program.ArgsFile() + "'; done";
  FakeProgram recorder(body);
  LogCapture log;
  VBox42Driver driver(recorder.Path());
  ASSERT_EQ(driver.VBoxManageMasked({"controlvm", "vm", "keyboardputscancode", "1e"},
                                    {"controlvm", "vm", "keyboardputscancode", "<masked>"}),
            nullptr);
  // The program got the real code 1e, although the log line checked below shows the mask.
  EXPECT_EQ(program.Args(), "controlvm|vm|keyboardputscancode|1e|");
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"(Executing VBoxManage: "controlvm", "vm", "keyboardputscancode", "<masked>")"),
            std::string::npos)
      << lines[0];
}

TEST(VirtualBoxDriverTest, ArgumentsReachTheProgramUnchanged) {
  FakeProgram program("");
  std::string body = "for a in \"$@\"; do printf '%s|' \"$a\" >> '" + program.ArgsFile() + "'; done";
  FakeProgram recorder(body);
  VBox42Driver driver(recorder.Path());
  // No shell stands between the driver and the program, so $HOME is not expanded and the semicolon
  // does not split the command.
  ASSERT_EQ(driver.VBoxManage({"modifyvm", "x", "--natpf1", "r,tcp,,1,,2", "$HOME", "a;b"}), nullptr);
  EXPECT_EQ(program.Args(), "modifyvm|x|--natpf1|r,tcp,,1,,2|$HOME|a;b|");
}

TEST(VirtualBoxDriverTest, MissingProgramIsReturnedUnchanged) {
  VBox42Driver driver("/nonexistent/VBoxManage");
  EXPECT_NE(driver.VBoxManage({"list"}), nullptr);
  // A program that cannot be started gives an error and false, which a caller must not read as a
  // stopped machine.
  auto [running, err] = driver.IsRunning("x");
  EXPECT_FALSE(running);
  EXPECT_NE(err, nullptr);
}

TEST(VirtualBoxDriverTest, IsRunningReadsTheStateLineExactly) {
  const std::pair<std::string, bool> cases[] = {
      {"name=\"x\"\nVMState=\"running\"\n", true}, {"VMState=\"stopping\"", true},
      {"VMState=\"poweroff\"\n", false},           {" VMState=\"running\"\n", false},
      {"VMState=\"running\"\r\n", false},          {"", false},
  };
  for (const auto& [output, want] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(MachineReadableRunning(output), want);
  }
  // The noise goes to stderr, which IsRunning does not parse.
  FakeProgram program("echo 'noise' >&2; printf 'VMState=\"running\"\\n'");
  VBox42Driver driver(program.Path());
  auto [running, err] = driver.IsRunning("x");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(running);

  // A non-zero exit wins over a running line on stdout.
  FakeProgram failing("echo 'VMState=\"running\"'; exit 1");
  auto [r2, err2] = VBox42Driver(failing.Path()).IsRunning("x");
  EXPECT_FALSE(r2);
  EXPECT_NE(err2, nullptr);
}

TEST(VirtualBoxDriverTest, VersionIsTheLeadingDigitsAndDots) {
  const std::pair<std::string, std::string> ok[] = {
      {"4.2.16r86992\n", "4.2.16"}, {"4.3.0_RC1", "4.3.0"}, {"7.0.12\n", "7.0.12"}};
  for (const auto& [output, want] : ok) {
    auto [v, err] = ParseVersion(output);
    EXPECT_EQ(err, nullptr) << output;
    EXPECT_EQ(v, want);
  }
  // The text has a version further in, but the scan accepts digits and dots at the start only. The
  // error keeps the trailing newline because the output is quoted untrimmed.
  auto [v, err] = ParseVersion("Oracle VM 4.2\n");
  EXPECT_EQ(vardex::ErrorText(err), "No version found: Oracle VM 4.2\n");

  LogCapture log;
  FakeProgram program("echo 4.2.16r86992");
  auto [version, verr] = VBox42Driver(program.Path()).Version();
  EXPECT_EQ(verr, nullptr);
  EXPECT_EQ(version, "4.2.16");
  EXPECT_TRUE(log.Lines().empty()) << "version queries are not logged";
}

TEST(VirtualBoxDriverTest, SuppressMessagesWritesThreeSettingsAndStopsAtTheFirstFailure) {
  EXPECT_EQ(UpdateDateValue(2014), "1 d, 2014-01-01, stable");

  FakeProgram program("");
  // "$*" joins the arguments with spaces, so each call leaves one line in the file.
  std::string body = "echo \"$*\" >> '" + program.ArgsFile() + "'";
  FakeProgram recorder(body);
  ASSERT_EQ(VBox42Driver(recorder.Path()).SuppressMessages(), nullptr);
  std::string args = program.Args();
  EXPECT_NE(args.find("setextradata global GUI/SuppressMessages confirmInputCapture,remindAboutAutoCapture,"
                      "remindAboutMouseIntegrationOff,remindAboutMouseIntegrationOn,remindAboutWrongColorDepth"),
            std::string::npos);
  EXPECT_NE(args.find("setextradata global GUI/UpdateCheckCount 60"), std::string::npos);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year + 1901 is the coming year, the same value the driver computes.
  EXPECT_NE(args.find("setextradata global GUI/UpdateDate " + UpdateDateValue(local.tm_year + 1901)),
            std::string::npos);

  // Records to a separate file, so that the calls of the successful run above are not counted.
  FakeProgram failing("echo \"$*\" >> '" + program.ArgsFile() + ".f'; echo nope >&2; exit 1");
  EXPECT_EQ(vardex::ErrorText(VBox42Driver(failing.Path()).SuppressMessages()), "VBoxManage error: nope");
  std::ifstream in(program.ArgsFile() + ".f");
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  // One line means that the second and third settings were not attempted after the first failed.
  EXPECT_EQ(lines, 1);
}

TEST(VirtualBoxDriverTest, NewDriverSearchesThePath) {
  FakeProgram program("exit 0");
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is cut down to the fake's directory, so an installed VirtualBox cannot be found instead.
  std::string dir = std::filesystem::path(program.Path()).parent_path().string();
  ::setenv("PATH", dir.c_str(), 1);
  auto [driver, err] = NewDriver();
  ::setenv("PATH", "/nonexistent", 1);
  auto [missing, merr] = NewDriver();
  ::setenv("PATH", old.c_str(), 1);
  // The checks come after PATH is restored, because a failing ASSERT returns at once and would
  // leave the changed value to later tests.
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<VBox42Driver>(driver)->VBoxManagePath, program.Path());
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(merr, nullptr);
}

}  // namespace
}  // namespace virtualbox
