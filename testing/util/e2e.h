// Support for end-to-end tests that run the host and stand-in programs as
// child processes: the programs' paths, bounded waits, collected output and
// a look for processes left behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testing/util/util.h"

namespace vtest {

// The absolute path of a program in build/bin (VARDEX_BIN_DIR, else ./bin).
std::string BinPath(const std::string& name);

// Success when every program is in build/bin; else names the first that
// "is not built".
::testing::AssertionResult Built(const std::vector<std::string>& programs);

// A JSON file (a template, an example), parsed.
nlohmann::json ReadJson(const std::string& path);

// Runs a program (found on PATH) with args; its standard output and error,
// or the text of the error that kept it from running.
std::string Output(const std::string& program, const std::vector<std::string>& args);
// The same for a script run by the system python3 (never a shim on PATH).
std::string RunPython(const std::string& script, const std::vector<std::string>& args = {});

// Runs script with python3 on a box (a gzip tar archive) after a prologue:
// t is the open archive, a line "entries=" lists its file names (the last
// path parts, sorted, comma-separated), read(name) is a member's text by
// that name, and json and sys are imported.
std::string InspectBox(const std::string& box, const std::string& script);

// The text without ANSI colour sequences.
std::string StripAnsi(const std::string& s);

// Live processes (zombies aside) whose environment holds marker.
std::vector<pid_t> ProcessesWith(const std::string& marker);

// Success once no process holds marker in its environment within the
// deadline; else says how many are left.
::testing::AssertionResult NoProcessLeft(const std::string& marker,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent);

// Whether a process still runs (a zombie does not count).
bool Running(pid_t pid);

// The "NAME=VALUE" lines of a text (later ones win).
std::map<std::string, std::string> Settings(const std::string& text);

// This process's environment for a host run: without VARDEX_* entries
// (VARDEX_BIN_DIR stays) and SSL_CERT_FILE, with a host port range of this
// test process's own, and extra added first.
std::vector<std::string> HostEnvironment(const std::vector<std::string>& extra);

struct ChildOptions {
  // An empty standard input the test writes to, else /dev/null.
  bool pipe_stdin = false;
  // A session and process group of its own, as a terminal gives a command.
  bool own_session = true;
  // Stdout() as written, colour sequences included.
  bool keep_colour = false;
};

// A child whose output is collected. The destructor kills it (its process
// group when it has its own session) if it still runs, and fails the test.
class Child {
 public:
  Child(base::ProcessSpec launch, bool pipe_stdin) : Child(std::move(launch), ChildOptions{pipe_stdin}) {}
  Child(base::ProcessSpec launch, ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return proc_ != nullptr; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  void Write(const std::string& text);
  void CloseStdin();
  // Ctrl-C on a terminal: the child's whole process group.
  void InterruptGroup();
  // kill PID: the child alone.
  void Signal(int sig);
  // Standard output, without colour sequences unless kept. Lines shown
  // after a guest script's exit keep the pty's "\r\n"; they read as "\n".
  std::string Stdout();
  std::string Stderr();
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(90));
  // The exit code once the child has ended within the deadline; -1 when it
  // has not or a signal ended it. The output is complete then.
  int Code(std::chrono::milliseconds deadline = std::chrono::seconds(180));
  // Texts that no line of the output may hold; checked once the child has
  // ended, by the destructor (a function: asked only then).
  void Forbid(std::vector<std::string> secrets);
  void Forbid(std::function<std::vector<std::string>()> secrets);
  // Writes request to standard input and waits until a further line that
  // starts with prefix has come; returns that line without the prefix, or
  // "" when none came within the deadline.
  std::string Ask(const std::string& request, const std::string& prefix,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  bool Done();
  std::string path_;
  ChildOptions options_;
  std::function<std::vector<std::string>()> secrets_;
  std::unique_ptr<base::Process> proc_;
  OutputCollector output_;
  base::ExitStatus status_;
  bool done_ = false;
};

// What a stand-in program answers to "inventory" (see AnswerInventory);
// an empty object, and a failure, when it does not answer.
nlohmann::json Inventory(Child& standin);

// Ends a stand-in program that answers on standard input: "quit", then the
// end of its input; it must exit with 0 within the deadline.
void Quit(Child& standin, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A plugins file for VARDEX_CONFIG, in dir, that runs one builder under
// /usr/bin/time -v, which reports the plugin's peak memory when it ends.
class TimedBuilder {
 public:
  TimedBuilder(const std::string& dir, const std::string& type, const std::string& program);
  // "VARDEX_CONFIG=..." for the host's environment.
  const std::string& Setting() const { return setting_; }
  // Prints the peak memory and records it as builder_max_rss_kib. A host
  // that had to kill a slow exit (sanitizer builds) leaves no report,
  // which is no failure of the build.
  void Report() const;

 private:
  std::string program_, times_, setting_;
};

// vardex (from BinPath) with args in dir, its environment HostEnvironment(extra).
std::unique_ptr<Child> StartHost(const std::string& dir, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra, ChildOptions options = {});

}  // namespace vtest
