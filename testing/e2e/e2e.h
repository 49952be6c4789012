// Support for end-to-end tests that run the host and stand-in programs as
// child processes: the programs' paths, bounded waits, collected output and
// a look for processes left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/util/util.h"

namespace vtest {

// The absolute path of a program in build/bin (VARDEX_BIN_DIR, else ./bin).
std::string BinPath(const std::string& name);

// Polls cond every 20 ms until it holds or the deadline has passed.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline);

// The text without ANSI colour sequences.
std::string StripAnsi(const std::string& s);

// Live processes (zombies aside) whose environment holds marker.
std::vector<pid_t> ProcessesWith(const std::string& marker);

// The "NAME=VALUE" lines of a text (later ones win).
std::map<std::string, std::string> Settings(const std::string& text);

// This process's environment for a host run: without VARDEX_* entries
// (VARDEX_BIN_DIR stays) and SSL_CERT_FILE, with a host port range of this
// test process's own, and extra added first.
std::vector<std::string> HostEnvironment(const std::vector<std::string>& extra);

// A child in a session of its own whose output is collected. The
// destructor kills its process group if it still runs, and fails the test.
class Child {
 public:
  Child(base::ProcessSpec launch, bool pipe_stdin);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return proc_ != nullptr; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  void Write(const std::string& text);
  void CloseStdin();
  // Ctrl-C on a terminal: the child's whole process group.
  void InterruptGroup();
  // Standard output without colour sequences.
  std::string Stdout();
  std::string Stderr();
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline);
  // The exit code once the child has ended within the deadline; -1 when it
  // has not or a signal ended it.
  int Code(std::chrono::milliseconds deadline);

 private:
  bool Done();
  std::string path_;
  std::unique_ptr<base::Process> proc_;
  OutputCollector output_;
  base::ExitStatus status_;
  bool done_ = false;
};

}  // namespace vtest
