// Child processes started with posix_spawn: close-on-exec pipes, signal
// dispositions reset to their defaults and an empty signal mask in the child
// (so an interrupt reaches it even when a thread here blocks one), and no
// descriptor of ours leaking into it beyond standard input, output and error.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

// Finds a program the way a shell does: a name with a slash is used as it
// is; otherwise each directory of PATH is tried in order (an empty entry is
// the current directory; an unset PATH is the system's default path). The
// file must be an executable regular file.
vardex::Result<std::string> LookPath(const std::string& name);

struct ProcessSpec {
  // The program; a name without a slash is looked up with LookPath. It is
  // also the child's argv[0]. A relative path is taken from `dir`.
  std::string path;
  // argv[1..].
  std::vector<std::string> args;
  // The child's whole environment as "K=V" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty keeps ours.
  std::string dir;
  // Starts the child in a session (and process group) of its own, so
  // signals sent to our terminal's process group do not reach it.
  bool new_session = false;
  // Starts the child in a process group of its own within our session, so
  // an interrupt that a terminal sends to our group does not reach it. Such
  // a child still running when this process exits is killed with its group.
  bool own_group = false;
  // Fed to the child's standard input, which is then closed; without it the
  // child reads /dev/null.
  std::optional<std::string> stdin_data;
};

// How a child ended: its exit code, or -1 when a signal ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // the ending signal; 0 when the child exited

  bool Signaled() const { return signal != 0; }
  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 3" or "signal 9 (Killed)".
  std::string String() const;
  // "NAME was killed by signal 2", NAME the last part of program.
  static std::string KilledText(const std::string& program, int signal);
};

struct RunResult {
  // The exit code; -1 when a signal ended the child (then `signal` says which).
  int exit_status = 0;
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program (a tool) to its end in a process group of its own (see
// ProcessSpec::own_group), so a terminal's interrupt reaches the caller
// alone. Reads its standard output and error at the same time (and feeds
// stdin_data meanwhile), so no amount of output on either stream can block
// it. A non-zero exit is no error here: the caller reads exit_status. The
// error is set only when the program could not be run or its streams could
// not be read. Reading ends when both streams are closed, so a grandchild
// that keeps them open keeps Run waiting.
vardex::Result<RunResult> Run(const ProcessSpec& launch);

// One started child. Wait, TryWait and Kill may be called from different
// threads: a child is reaped under the object's lock, so Kill never signals a
// process id that has been reused by another process.
class Process {
 public:
  struct Options {
    // Connect the child's standard output or error to a pipe that this
    // object reads; otherwise the child shares ours.
    bool pipe_stdout = false;
    bool pipe_stderr = false;
  };

  // Starts the child. With launch.stdin_data a pipe is made for its standard
  // input and StdinFd() is the writing end, which the caller fills and closes
  // (CloseStdin); the data in launch itself is not written here.
  static vardex::Result<std::unique_ptr<Process>> Start(const ProcessSpec& launch, Options options);

  // A child that was never waited for is killed and reaped, so none is left
  // behind as a zombie or an orphan.
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The reading ends of the pipes (-1 without one). They stay owned by this
  // object, which closes them when destroyed or by CloseStdout/CloseStderr.
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  int StdinFd() const { return stdin_fd_; }
  void CloseStdout();
  void CloseStderr();
  void CloseStdin();
  // A descriptor that polls readable once the child has ended (-1 where the
  // system has none); owned by this object.
  int PidFd() const { return pidfd_; }

  // Blocks until the child has ended and returns how; later calls return the
  // same status.
  vardex::Result<ExitStatus> Wait();
  // The status when the child has ended, nullopt while it runs.
  vardex::Result<std::optional<ExitStatus>> TryWait();
  // Sends a signal; an error once the child has been reaped.
  vardex::Error Kill(int signal);

 private:
  Process() = default;
  friend void KillOwnGroupsAtExit();
  // Reaps the child if it has ended (under mu_); true once it is reaped.
  bool ReapLocked(bool block) REQUIRES(mu_);

  pid_t pid_ = -1;
  bool own_group_ = false;  // listed for the kill at exit while unreaped
  int pidfd_ = -1;          // for waiting without reaping; -1 where unavailable
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stdin_fd_ = -1;

  base::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);
  std::string wait_error_ GUARDED_BY(mu_);  // set when the status was lost to another reaper
};

}  // namespace base
