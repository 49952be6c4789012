/*
 * Starts child programs with posix_spawn, collects how they ended, and can run one to its end
 * while gathering its output. Process::Start finds the program, sets up pipes, descriptors and
 * signals, and returns an object owning this side's pipe ends; Run drives such an object with one
 * poll loop and then calls Wait. Reaping and signalling both happen under mu_, and once reaped_ is
 * true pid_ must not be signalled. Children in own groups are also listed in a process-wide set
 * for an exit handler, which takes the set's lock before a child's mu_.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/mutex.h"

extern char** environ;

namespace base {

namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories usually carry the execute bit and would pass access alone.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Resetting the caller's variable makes a second call do nothing; otherwise it could close a
// number the kernel has since given to another descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Gives -1 both when the headers lack the call and when the kernel refuses it; Wait then falls
// back to waitid.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  return -1;
#endif
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  // WEXITSTATUS means something only after a normal exit, so the signal case is split off first.
  // An exit 3 gives {3, 0}; a SIGKILL gives {-1, 9}.
  if (WIFSIGNALED(status)) {
    s.code = -1;
    s.signal = WTERMSIG(status);
  } else {
    s.code = WEXITSTATUS(status);
  }
  return s;
}

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Children in process groups of their own: the terminal's interrupt and a
// kill of our group pass them by, so this process ends them as it exits.
// Never destroyed: exit handlers and other threads may still use it.
struct OwnGroups {
  // Also keeps the listed objects alive while the exit handler walks the set, since a destructor
  // must take this lock to remove its entry.
  Mutex mu_;
  std::set<Process*> running GUARDED_BY(mu_);
};
OwnGroups& Groups() {
  static OwnGroups* groups = new OwnGroups;
  return *groups;
}

}  // namespace

// Kills the group of every child in an own group not yet reaped.
void KillOwnGroupsAtExit() {
  OwnGroups& g = Groups();
  MutexLock lock(g.mu_);
  for (Process* p : g.running) {
    // Holding mu_ keeps another thread from reaping the child between the test of reaped_ and the
    // kill. The negative id addresses the whole group, whose id is the child's pid because Start
    // asks for group 0.
    base::MutexLock plock(p->mu_);
    // Once reaped, the group's id may belong to another process.
    if (!p->reaped_) kill(-p->pid_, SIGKILL);
  }
}

vardex::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return {"", vardex::MakeError("exec: no program name given")};
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return {name, nullptr};
    return {"", vardex::Errorf("exec: {}: not an executable file", name)};
  }
  std::string path;
  if (const char* env = getenv("PATH")) {
    path = env;
  } else {
    // The first call reports the size with the terminator, the second fills the string, and the
    // last resize drops the terminator. If the size is 0, path stays empty and the loop below
    // tries only the current directory.
    const size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  size_t start = 0;
  while (true) {
    const size_t end = path.find(':', start);
    // For PATH "/a::/b" and the name x the candidates are /a/x, ./x and /b/x, in that order. The
    // last entry has no colon after it, so it runs to the end of the string and then ends the
    // loop.
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return {candidate, nullptr};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", vardex::Errorf("exec: \"{}\": executable file not found in PATH", name)};
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* desc = sigdescr_np(signal);
    return desc ? fmt::format("signal {} ({})", signal, desc) : fmt::format("signal {}", signal);
  }
  return fmt::format("exit status {}", code);
}

std::string ExitStatus::KilledText(const std::string& program, int signal) {
  const size_t slash = program.rfind('/');
  // For "/usr/bin/cc" the last slash is at index 8, so the text begins with "cc".
  return fmt::format("{} was killed by signal {}", slash == std::string::npos ? program : program.substr(slash + 1),
                     signal);
}

vardex::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& launch, Options options) {
  std::string exec_path = launch.path;
  // Only the file to execute is resolved here; argv[0] stays launch.path. A name with a slash is
  // not checked, so a missing file shows up as the result of posix_spawn.
  if (exec_path.find('/') == std::string::npos) {
    auto [found, err] = LookPath(launch.path);
    if (err) return {nullptr, err};
    exec_path = found;
    // The child changes directory before it executes, so a program found
    // through a relative PATH entry must be named from here.
    if (exec_path[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        return {nullptr, vardex::Errorf("starting {}: {}", launch.path, ErrnoText(errno))};
      }
      exec_path = std::string(cwd) + "/" + exec_path;
    }
  }

  // From here on an early return closes this side's pipe ends through the destructor. pid_ is
  // still -1 then, so the destructor neither kills nor waits.
  std::unique_ptr<Process> p(new Process());
  // Child ends of the pipes, closed here once the child has them.
  int child_out = -1, child_err = -1, child_in = -1;
  auto close_child_ends = [&] {
    CloseFd(child_out);
    CloseFd(child_err);
    CloseFd(child_in);
  };
  auto make_pipe = [&](int& read_end, int& write_end) -> vardex::Error {
    int fds[2];
    // The flag is set as the pipe is created, so a child that another thread spawns at that moment
    // cannot inherit an end and hold back the end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return vardex::Errorf("creating a pipe: {}", ErrnoText(errno));
    read_end = fds[0];
    write_end = fds[1];
    return nullptr;
  };
  vardex::Error err;
  if (options.pipe_stdout) err = make_pipe(p->stdout_fd_, child_out);
  if (!err && options.pipe_stderr) err = make_pipe(p->stderr_fd_, child_err);
  // The roles are swapped for standard input: the child reads and this object keeps the writing
  // end.
  if (!err && launch.stdin_data) err = make_pipe(child_in, p->stdin_fd_);
  if (err) {
    close_child_ends();
    return {nullptr, err};
  }

  SpawnSetup setup;
  // The file actions run in the child in the order they are added, so the standard streams are in
  // place before everything from 3 up is closed. A dup2 copy does not carry close-on-exec, which
  // lets 0, 1 and 2 survive the exec.
  if (child_in >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, child_in, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (child_out >= 0) posix_spawn_file_actions_adddup2(&setup.actions, child_out, 1);
  if (child_err >= 0) posix_spawn_file_actions_adddup2(&setup.actions, child_err, 2);
  // Descriptors that some library opened without close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!launch.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, launch.dir.c_str());

  sigset_t defaults;
  // Ignored signals stay ignored across an exec, so the child would inherit ours. SIGKILL and
  // SIGSTOP are taken out because their handling cannot be changed.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.new_session) flags |= POSIX_SPAWN_SETSID;
  // A new session already puts the child in a new group, and a session leader may not change its
  // group, so the two flags are not combined.
  if (launch.own_group && !launch.new_session) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.path.c_str()));
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // An engaged but empty list gives the child an empty environment, unlike nullopt. The pointers
  // refer to strings in launch, which outlives the spawn call.
  if (launch.env) {
    for (const std::string& e : *launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exec_path.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  // While this process held a writing end, reading the other end would never reach end of file,
  // even after the child was gone.
  close_child_ends();
  // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
  if (rc != 0) {
    // The destructor closes our pipe ends; there is no child to reap.
    base::MutexLock lock(p->mu_);
    p->reaped_ = true;
    return {nullptr, vardex::Errorf("starting {}: {}", launch.path, ErrnoText(rc))};
  }
  p->pid_ = pid;
  p->pidfd_ = OpenPidfd(pid);
  if (launch.own_group && !launch.new_session) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(KillOwnGroupsAtExit); });
    OwnGroups& g = Groups();
    MutexLock lock(g.mu_);
    // The set holds a plain pointer. Moving the unique_ptr out leaves the object where it is, and
    // the destructor takes the entry out again.
    g.running.insert(p.get());
    p->own_group_ = true;
  }
  return {std::move(p), nullptr};
}

Process::~Process() {
  // The entry must go before anything is torn down, or the exit handler could reach a
  // half-destroyed object. The set's lock is released again before mu_ is taken below.
  if (own_group_) {
    OwnGroups& g = Groups();
    MutexLock lock(g.mu_);
    g.running.erase(this);
  }
  CloseStdout();
  CloseStderr();
  CloseStdin();
  {
    base::MutexLock lock(mu_);
    if (!reaped_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      ReapLocked(true);
    }
  }
  CloseFd(pidfd_);
}

void Process::CloseStdout() { CloseFd(stdout_fd_); }
void Process::CloseStderr() { CloseFd(stderr_fd_); }
void Process::CloseStdin() { CloseFd(stdin_fd_); }

bool Process::ReapLocked(bool block) {
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = FromWaitStatus(status);
      reaped_ = true;
      return true;
    }
    // With WNOHANG a 0 means the child is still running; a blocking call does not return it.
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // Someone else reaped it (SIGCHLD ignored, or a wait for any child); its
    // status is lost.
    status_ = ExitStatus{-1, 0};
    reaped_ = true;
    // The text is kept so that later calls to Wait and TryWait report the same loss instead of
    // passing off the placeholder status as real.
    wait_error_ = ErrnoText(errno);
    return true;
  }
}

vardex::Result<ExitStatus> Process::Wait() {
  // Each pass tries to reap under the lock, then sleeps outside it and tries again, so an
  // interrupted sleep only costs another pass. Sleeping with mu_ held would shut Kill out until
  // the child had ended by itself.
  while (true) {
    {
      base::MutexLock lock(mu_);
      if (reaped_ || ReapLocked(false)) {
        if (!wait_error_.empty()) {
          return {status_, vardex::Errorf("waiting for process {}: {}", pid_, wait_error_)};
        }
        return {status_, nullptr};
      }
    }
    // Block until the child has ended without reaping it, so that reaping
    // happens only under the lock that Kill takes.
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        return {ExitStatus{}, vardex::Errorf("waiting for process {}: {}", pid_, ErrnoText(errno))};
      }
    } else {
      siginfo_t info;
      // WNOWAIT leaves the ended child unreaped, so its id stays taken until ReapLocked runs.
      // ECHILD means another waiter got there first; the next pass lets ReapLocked record that.
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR && errno != ECHILD) {
        return {ExitStatus{}, vardex::Errorf("waiting for process {}: {}", pid_, ErrnoText(errno))};
      }
    }
  }
}

vardex::Result<std::optional<ExitStatus>> Process::TryWait() {
  base::MutexLock lock(mu_);
  if (!reaped_ && !ReapLocked(false)) return {std::nullopt, nullptr};
  if (!wait_error_.empty()) {
    return {status_, vardex::Errorf("waiting for process {}: {}", pid_, wait_error_)};
  }
  return {status_, nullptr};
}

vardex::Error Process::Kill(int signal) {
  base::MutexLock lock(mu_);
  // A child that has ended but is not yet reaped still holds its id, so signalling it succeeds
  // without effect.
  if (reaped_) return vardex::MakeError("process already finished");
  if (kill(pid_, signal) != 0) {
    return vardex::Errorf("signalling process {}: {}", pid_, ErrnoText(errno));
  }
  return nullptr;
}

vardex::Result<RunResult> Run(const ProcessSpec& given) {
  // The copy leaves the caller's spec unchanged, and it must outlive the loop because input is a
  // view into its stdin_data.
  ProcessSpec launch = given;
  launch.own_group = true;
  auto [process, err] = Process::Start(launch, Process::Options{true, true});
  if (err) return {RunResult{}, err};

  RunResult result;
  std::string_view input = launch.stdin_data ? std::string_view(*launch.stdin_data) : std::string_view();
  if (process->StdinFd() >= 0) {
    if (input.empty()) {
      process->CloseStdin();
    } else {
      // A blocking write of a large input would sleep until all of it was taken, while the child
      // might itself be stuck on a full output pipe that only this loop empties.
      fcntl(process->StdinFd(), F_SETFL, fcntl(process->StdinFd(), F_GETFL) | O_NONBLOCK);
    }
  }

  // A child that stops reading its input would raise SIGPIPE here; keep it
  // blocked on this thread and take back the one our write caused.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  // A SIGPIPE already pending before our writes is not ours to remove.
  const bool pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broke_pipe = false;

  vardex::Error io_err;
  char buf[65536];
  // A stream leaves the loop by being closed, which turns its accessor to -1; the poll array is
  // rebuilt each round from what is left.
  while (process->StdoutFd() >= 0 || process->StderrFd() >= 0 || process->StdinFd() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (process->StdoutFd() >= 0) fds[n++] = {process->StdoutFd(), POLLIN, 0};
    if (process->StderrFd() >= 0) fds[n++] = {process->StderrFd(), POLLIN, 0};
    if (process->StdinFd() >= 0) fds[n++] = {process->StdinFd(), POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      io_err = vardex::Errorf("reading the output of {}: {}", launch.path, ErrnoText(errno));
      break;
    }
    for (nfds_t i = 0; i < n && !io_err; ++i) {
      // poll reports hang-ups and errors without being asked, so any event leads to the read or
      // write, which then tells an end from a failure.
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == process->StdinFd()) {
        const ssize_t w = write(fd, input.data(), input.size());
        if (w > 0) {
          // If a write takes 65536 of 100000 bytes, the remaining 34464 wait for the next round.
          input.remove_prefix(static_cast<size_t>(w));
        } else if (w < 0 && errno == EPIPE) {
          broke_pipe = true;
          input = {};  // the child closed its input: it gets no more
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          io_err = vardex::Errorf("writing the input of {}: {}", launch.path, ErrnoText(errno));
        }
        if (input.empty()) process->CloseStdin();
        continue;
      }
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == process->StdoutFd() ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        if (fd == process->StdoutFd()) {
          process->CloseStdout();
        } else {
          process->CloseStderr();
        }
      } else if (errno != EINTR && errno != EAGAIN) {
        io_err = vardex::Errorf("reading the output of {}: {}", launch.path, ErrnoText(errno));
      }
    }
    if (io_err) break;
  }

  // The signal has to be consumed before the old mask returns, or unblocking would deliver it and
  // by default end this process. The zero time-out keeps this from waiting if none is there.
  if (broke_pipe && !pipe_was_pending) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  if (io_err) {
    // Nobody drains the pipes any more, so a child still writing could block for good and Wait
    // with it; killing it first lets Wait finish.
    process->Kill(SIGKILL);
    process->Wait();
    return {RunResult{}, io_err};
  }
  auto [status, wait_err] = process->Wait();
  if (wait_err) return {RunResult{}, wait_err};
  result.exit_status = status.code;
  result.signal = status.signal;
  return {std::move(result), nullptr};
}

}  // namespace base
