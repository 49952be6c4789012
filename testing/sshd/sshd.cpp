/*
 * Runs a real OpenSSH server on loopback for tests, logging in as a dedicated system user.
 * Starting one makes sure the user and its password exist, clears instances left by dead test
 * processes, then writes keys and a configuration and waits for the listening line in the log. The
 * instance directory holds the pid and the path of the authorized keys, so another process can
 * later stop a detached server from the directory alone. The configuration path on the command
 * line identifies a process as ours before it is signalled. A separate guard locks the user's home
 * and tidies it.
 */
#include "testing/sshd/sshd.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/socket.h"
#include "testing/util/util.h"
#include "text/hex.h"

extern char** environ;

namespace vtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSshdPath = "/usr/sbin/sshd";
constexpr const char* kKeygenPath = "/usr/bin/ssh-keygen";
constexpr const char* kUseraddPath = "/usr/sbin/useradd";
constexpr const char* kChpasswdPath = "/usr/sbin/chpasswd";
constexpr const char* kLockPath = "/tmp/vardex-test-user.lock";
constexpr const char* kStateDir = "/var/lib/vardex-test";
constexpr const char* kInstall = " (install it with scripts/install-deps)";

// The result has two digits per byte: 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Replaces the file's content. The mode is set again with fchmod at the end because open applies
// the umask and ignores the mode for a file that already exists. O_NOFOLLOW makes the open fail
// when the last path component is a symbolic link.
vardex::Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return vardex::Errorf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return vardex::Errorf("write {}: {}", path, std::strerror(e));
    }
    // write may take only part of the data, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return nullptr;
}

// When err is set, pid is -1.
struct Spawned {
  pid_t pid = -1;
  vardex::Error err;
};

// sshd itself: output to its log file, and (detached) able to outlive this
// process, which base::Process is not made for. Default signal
// dispositions and an empty mask for the child.
Spawned Spawn(const std::vector<std::string>& argv, const std::string& out_path, bool new_session) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 already points at the log when
  // it is copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A detached sshd gets a new session, cut off from the caller's terminal. Otherwise it gets a
  // process group of its own, so signals sent to the test's group do not reach it.
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which outlive the posix_spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {env_path, nullptr};
  Spawned out;
  // posix_spawn returns the error number itself instead of setting errno.
  int rc = posix_spawn(&out.pid, argv[0].c_str(), &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, so it is put back to the value that means no
    // process.
    out.pid = -1;
    out.err = vardex::Errorf("start {}: {}", argv[0], std::strerror(rc));
  }
  return out;
}

// Runs a tool to its end; its output goes into the error on failure.
vardex::Error RunTool(const std::vector<std::string>& argv, const std::string& stdin_data = "") {
  base::ProcessSpec launch;
  launch.path = argv[0];
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (!stdin_data.empty()) launch.stdin_data = stdin_data;
  auto [result, err] = base::Run(launch);
  if (err) return vardex::Errorf("{}: {}", argv[0], err->Error());
  // A tool ended by a signal counts as failed too, whatever its exit status says.
  if (result.exit_status != 0 || result.signal != 0) {
    std::string out = result.out + result.err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return vardex::Errorf("{} failed (status {}, signal {}): {}", argv[0], result.exit_status, result.signal, out);
  }
  return nullptr;
}

// found separates a real account entry from the zero defaults, which would otherwise read as
// root's ids.
struct UserInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  bool found = false;
};

UserInfo LookupUser() {
  struct passwd pw;
  struct passwd* result = nullptr;
  // The strings in pw point into this buffer, so the home directory is copied into info before the
  // buffer goes away.
  std::vector<char> buf(16384);
  UserInfo info;
  if (getpwnam_r(kSshdUser, &pw, buf.data(), buf.size(), &result) == 0 && result) {
    info.uid = pw.pw_uid;
    info.gid = pw.pw_gid;
    info.home = pw.pw_dir;
    info.found = true;
  }
  return info;
}

// Serialises user set-up between test processes.
class FileLock {
 public:
  // Blocks until the current holder closes its descriptor; closing releases the lock, also when a
  // process dies. The lock file itself stays in place.
  FileLock() {
    fd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

vardex::Error MakeOwnedDir(const std::string& path, const UserInfo& user, mode_t mode) {
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST)
    return vardex::Errorf("mkdir {}: {}", path, std::strerror(errno));
  struct stat st;
  // mkdir accepts a path that already exists, so this makes sure it is a directory. lstat does not
  // follow links, so a symbolic link to a directory is refused before its owner could be changed.
  if (::lstat(path.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return vardex::Errorf("{} is not a directory", path);
  if (::chown(path.c_str(), user.uid, user.gid) < 0 || ::chmod(path.c_str(), mode) < 0)
    return vardex::Errorf("set owner of {}: {}", path, std::strerror(errno));
  return nullptr;
}

// Makes the user and its password once per machine; safe when several
// test processes get here at once.
vardex::Result<std::pair<UserInfo, std::string>> EnsureUser() {
  if (::geteuid() != 0) return {{}, vardex::MakeError("the sshd fixture must run as root")};
  for (const char* tool : {kSshdPath, kKeygenPath})
    if (::access(tool, X_OK) != 0) return {{}, vardex::Errorf("{} is missing{}", tool, kInstall)};
  // Held until return, so a second process finds the password file and the user complete instead
  // of creating them again.
  FileLock lock;
  if (!lock.ok()) return {{}, vardex::Errorf("lock {}: {}", kLockPath, std::strerror(errno))};

  if (::mkdir(kStateDir, 0700) < 0 && errno != EEXIST)
    return {{}, vardex::Errorf("mkdir {}: {}", kStateDir, std::strerror(errno))};
  std::string password_file = std::string(kStateDir) + "/password";
  std::string password = ReadFile(password_file);
  // A missing or empty file both read as empty and lead to a new password.
  bool set_password = password.empty();
  if (password.empty()) password = RandomHex(16);

  UserInfo user = LookupUser();
  if (!user.found) {
    if (auto err = RunTool({kUseraddPath, "-m", "-s", "/bin/sh", "-d", std::string("/home/") + kSshdUser, kSshdUser}))
      return {{}, err};
    user = LookupUser();
    if (!user.found) return {{}, vardex::Errorf("user {} was not created", kSshdUser)};
    // A newly created account has no password yet, even if the file still holds one from an
    // earlier account; that stored one is then applied again.
    set_password = true;
  }
  if (set_password) {
    // The account is changed before the file is written. If chpasswd fails, no new password is
    // stored that the account does not have.
    if (auto err = RunTool({kChpasswdPath}, fmt::format("{}:{}\n", kSshdUser, password))) return {{}, err};
    if (auto err = WriteFile(password_file, password, 0600)) return {{}, err};
  }
  // StrictModes: the home must not be writable by others.
  if (auto err = MakeOwnedDir(user.home, user, 0755)) return {{}, err};
  // Private parent directory for the per-instance directories that hold the authorized keys.
  if (auto err = MakeOwnedDir(user.home + "/.vardex-sshd", user, 0700)) return {{}, err};
  return {{user, password}, nullptr};
}

// Port 0 lets the kernel choose. Nothing reserves the number for the caller afterwards.
vardex::Result<uint16_t> FreePort() {
  auto [sock, err] = base::Socket::Listen("127.0.0.1", 0);
  if (err) return {0, err};
  return {sock.LocalPort(), nullptr};
}

// Takes a snapshot of the process tree from /proc, keyed by parent pid. Processes that end during
// the scan read as empty and are skipped.
std::map<pid_t, std::vector<pid_t>> ChildrenByParent() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* d = ::opendir("/proc");
  if (!d) return children;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries of /proc that are not purely a number, such as "self" or "meminfo".
    if (pid <= 0 || *end) continue;
    std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
    // The command name in parentheses may itself contain spaces and parentheses, so parsing starts
    // after the last one. In "42 (a) b) S 7" the text from close + 2 is "S 7", giving state S and
    // parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return children;
}

// Walks the snapshot from root and returns children at every depth, without starting from root as
// a result itself. seen keeps the walk finite if pids reused during the scan make the parent links
// form a loop.
std::vector<pid_t> Descendants(pid_t root) {
  auto children = ChildrenByParent();
  std::vector<pid_t> out, todo{root};
  std::set<pid_t> seen;
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (seen.insert(c).second) {
        out.push_back(c);
        todo.push_back(c);
      }
  }
  return out;
}

// Arguments in cmdline are separated by NUL bytes, so the path is searched for in the raw text.
// This guards against a recorded pid that now belongs to an unrelated process.
bool IsOurSshd(pid_t pid, const std::string& config) {
  std::string cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid));
  return cmdline.find(config) != std::string::npos;
}

// Zombies count as dead: a container's init may never reap them.
bool ProcessAlive(pid_t pid) {
  // Signal 0 only tests for existence. An error other than ESRCH, such as missing permission,
  // still means that the process is there.
  if (::kill(pid, 0) < 0 && errno == ESRCH) return false;
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Ends sshd and everything it forked (sessions call setsid, so the
// process group alone does not reach them).
void Kill(pid_t pid, const std::string& config) {
  if (pid <= 0 || !IsOurSshd(pid, config)) return;
  // Collected before the signal, because once sshd exits its children get a new parent and can no
  // longer be found from its pid.
  std::vector<pid_t> sessions = Descendants(pid);
  ::kill(pid, SIGTERM);
  for (pid_t p : sessions) ::kill(p, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid returns the pid once our child is reaped and 0 while it still runs. For an sshd
    // started by another process it fails with ECHILD, and then /proc decides whether it has
    // ended.
    if (r == pid || (r < 0 && errno == ECHILD && !ProcessAlive(pid))) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // Only our own child can be waited for; the wait after SIGKILL keeps it from staying behind
      // as a zombie.
      if (r == 0) ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Ends the sshd of instances whose test process died without stopping
// them (killed by a time-out, say), and removes their files.
void ReapOrphans() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("vardex-sshd-", 0) != 0 || name.rfind("vardex-sshd-tool", 0) == 0) continue;
    std::string dir = entry.path().string();
    std::string owner = ReadFile(dir + "/owner");
    // Detached instances and those in a caller's directory have no owner file, so they are left
    // alone.
    if (owner.empty()) continue;
    pid_t owner_pid = static_cast<pid_t>(std::strtol(owner.c_str(), nullptr, 10));
    // This also skips the other instances of the running process, whose owner is alive.
    if (owner_pid <= 0 || ProcessAlive(owner_pid)) continue;
    std::string pid_text = ReadFile(dir + "/sshd.pid");
    if (!pid_text.empty()) Kill(static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10)), dir + "/sshd_config");
    // The keys lie under the user's home, outside dir, so their path has to be read before dir is
    // removed.
    std::string keys = ReadFile(dir + "/authorized_keys_path");
    if (!keys.empty()) fs::remove_all(fs::path(keys).parent_path(), ec);
    fs::remove_all(dir, ec);
  }
}

}  // namespace

// Gives the password without starting a server, creating the user if needed. On failure the string
// is empty and the error is set.
vardex::Result<std::string> SshdUserPassword() {
  auto [info, err] = EnsureUser();
  return {info.second, err};
}

vardex::Result<std::unique_ptr<Sshd>> Sshd::Start(const SshdOptions& options) {
  auto [info, err] = EnsureUser();
  if (err) return {nullptr, err};
  const auto& [user, password] = info;
  // sshd builds that use this directory for privilege separation refuse to start without it.
  if (::mkdir("/run/sshd", 0755) < 0 && errno != EEXIST)
    return {nullptr, vardex::Errorf("mkdir /run/sshd: {}", std::strerror(errno))};

  ReapOrphans();

  // From here an early return destroys the object, and unless it is detached its destructor
  // removes what has been set up so far.
  std::unique_ptr<Sshd> s(new Sshd());
  s->password_ = password;
  s->home_ = user.home;
  s->detached_ = options.detached;
  if (options.dir.empty()) {
    char tmpl[] = "/tmp/vardex-sshd-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (!dir) return {nullptr, vardex::Errorf("mkdtemp: {}", std::strerror(errno))};
    s->dir_ = dir;
    s->own_dir_ = true;
  } else {
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec) return {nullptr, vardex::Errorf("mkdir {}: {}", options.dir, ec.message())};
    // Made absolute because the configuration path goes on sshd's command line and StopSshdIn
    // later looks for the absolute form.
    s->dir_ = fs::absolute(options.dir).string();
  }
  // Only temporary instances of this process count as orphans later.
  if (!options.detached && s->own_dir_) WriteFile(s->dir_ + "/owner", std::to_string(::getpid()), 0600);
  std::string key = s->dir_ + "/ssh_host_ed25519_key";
  std::error_code ec;
  // ssh-keygen asks before it overwrites a key, so the pair of an earlier start in the same
  // directory has to go first.
  fs::remove(key, ec);
  fs::remove(key + ".pub", ec);
  if (auto kerr = RunTool({kKeygenPath, "-q", "-t", "ed25519", "-N", "", "-C", "vardex-test-host", "-f", key}))
    return {nullptr, kerr};
  ::chmod(key.c_str(), 0600);

  // A random name for each start keeps servers that run at the same time from sharing authorized
  // keys, although they share the user.
  std::string keys_dir = user.home + "/.vardex-sshd/" + RandomHex(8);
  if (auto derr = MakeOwnedDir(keys_dir, user, 0700)) return {nullptr, derr};
  s->authorized_keys_ = keys_dir + "/authorized_keys";
  // Starts with no accepted keys; until some are set, the password is the way in.
  if (auto werr = s->SetAuthorizedKeys("")) return {nullptr, werr};
  // Recorded so that a later stop or clean-up by another process can find the keys directory.
  WriteFile(s->dir_ + "/authorized_keys_path", s->authorized_keys_, 0600);

  std::string config = s->dir_ + "/sshd_config";
  std::string log = s->dir_ + "/sshd.log";
  // An automatic port may be taken between the check and sshd's bind.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint16_t port = options.port;
    if (port == 0) {
      auto [p, perr] = FreePort();
      if (perr) return {nullptr, perr};
      port = p;
    }
    std::string text = fmt::format(
        "Port {}\n"
        "ListenAddress 127.0.0.1\n"
        "AddressFamily inet\n"
        "HostKey {}\n"
        "PidFile none\n"
        "AuthorizedKeysFile {}\n"
        "AllowUsers {}\n"
        "PermitRootLogin no\n"
        "PasswordAuthentication yes\n"
        "KbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\n"
        "UsePAM no\n"
        "StrictModes yes\n"
        "PrintMotd no\n"
        "Subsystem sftp internal-sftp\n"
        "LogLevel VERBOSE\n",
        port, key, s->authorized_keys_, kSshdUser);
    if (auto werr = WriteFile(config, text, 0600)) return {nullptr, werr};
    // Emptied for each attempt, so a line from an earlier try cannot be taken for this one's
    // success or failure.
    WriteFile(log, "", 0600);
    // -D keeps sshd in the foreground, so the spawned pid is the server's own. -e sends its
    // messages to standard error, which Spawn directs to the log.
    auto sp = Spawn({kSshdPath, "-D", "-e", "-f", config}, log, options.detached);
    if (sp.err) return {nullptr, vardex::Errorf("{}{}", sp.err->Error(), kInstall)};
    s->pid_ = sp.pid;
    s->port_ = port;
    // The configuration turns off sshd's own pid file; this one is what StopSshdIn and ReapOrphans
    // read.
    WriteFile(s->dir_ + "/sshd.pid", std::to_string(sp.pid), 0600);

    std::string want = fmt::format("Server listening on 127.0.0.1 port {}", port);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool exited = false;
    for (;;) {
      // The line appears only after the bind, so a caller can connect as soon as Start returns.
      if (ReadFile(log).find(want) != std::string::npos) return {std::move(s), nullptr};
      int status;
      if (::waitpid(sp.pid, &status, WNOHANG) == sp.pid) {
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    std::string text_log = ReadFile(log);
    if (!exited) {
      Kill(sp.pid, config);
      s->pid_ = -1;
      return {nullptr, vardex::Errorf("sshd did not start listening within 15s: {}", text_log)};
    }
    // The child has been reaped and its pid may be reused, so the destructor must not signal it.
    s->pid_ = -1;
    // Only an automatic port is worth another try; a fixed port that is taken would fail the same
    // way again.
    if (options.port == 0 && text_log.find("Address already in use") != std::string::npos) continue;
    return {nullptr, vardex::Errorf("sshd exited at start: {}", text_log)};
  }
  return {nullptr, vardex::MakeError("sshd found no free port")};
}

// Replaces all accepted keys with the given lines. The file is made over to the user because sshd
// reads it with that user's rights, and mode 0600 would shut the user out of a file owned by root.
vardex::Error Sshd::SetAuthorizedKeys(const std::string& lines) const {
  auto user = LookupUser();
  if (auto err = WriteFile(authorized_keys_, lines, 0600)) return err;
  if (::chown(authorized_keys_.c_str(), user.uid, user.gid) < 0)
    return vardex::Errorf("chown {}: {}", authorized_keys_, std::strerror(errno));
  return nullptr;
}

std::string Sshd::Log() const { return ReadFile(dir_ + "/sshd.log"); }

// Each step clears the field it used, so a second call, such as the destructor's, finds nothing to
// do. A directory given by the caller is kept along with its log.
void Sshd::Stop() {
  if (pid_ > 0) Kill(pid_, dir_ + "/sshd_config");
  pid_ = -1;
  std::error_code ec;
  if (!authorized_keys_.empty()) fs::remove_all(fs::path(authorized_keys_).parent_path(), ec);
  authorized_keys_.clear();
  if (own_dir_ && !dir_.empty()) fs::remove_all(dir_, ec);
  own_dir_ = false;
}

Sshd::~Sshd() {
  // A detached server is meant to outlive this object and is ended through StopSshdIn.
  if (!detached_) Stop();
}

vardex::Error StopSshdIn(const std::string& dir) {
  std::string pid_text = ReadFile(dir + "/sshd.pid");
  if (pid_text.empty()) return vardex::Errorf("no sshd.pid in {}", dir);
  pid_t pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
  // If the pid now belongs to another process, Kill leaves it alone and the files are still
  // tidied.
  Kill(pid, fs::absolute(dir).string() + "/sshd_config");
  std::string keys = ReadFile(dir + "/authorized_keys_path");
  std::error_code ec;
  if (!keys.empty()) fs::remove_all(fs::path(keys).parent_path(), ec);
  // With the pid file gone, a second stop of the same directory reports an error.
  fs::remove(dir + "/sshd.pid", ec);
  return nullptr;
}

// Takes the home for one holder at a time. When the user is missing or the lock does not come in
// time, fd_ stays -1 and path_ empty, and the other methods then do nothing.
GuestHome::GuestHome(std::vector<std::string> names, std::chrono::seconds wait) : names_(std::move(names)) {
  UserInfo user = LookupUser();
  if (!user.found) return;
  // The lock is taken on the directory itself, so no lock file appears among the entries being
  // compared.
  fd_ = ::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  auto deadline = std::chrono::steady_clock::now() + wait;
  // flock has no time limit of its own, so it is tried without blocking every 100 ms until the
  // deadline.
  while (::flock(fd_, LOCK_EX | LOCK_NB) < 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  path_ = user.home;
  // Runs before the snapshot, so named leftovers of an earlier holder are not recorded as having
  // been there. Its result is of no use here, as before_ is still empty.
  Clean();
  before_ = Entries();
}

GuestHome::~GuestHome() {
  if (fd_ < 0) return;
  // The home is tidied while the lock is still held; closing the descriptor then lets the next
  // holder in.
  Clean();
  ::close(fd_);
}

std::vector<std::string> GuestHome::Entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  // set_difference in Clean needs both lists sorted.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> GuestHome::Clean() {
  if (path_.empty()) return {};
  std::error_code ec;
  // Removes a file or an empty directory; a name that does not exist is not an error.
  for (const auto& name : names_) fs::remove(fs::path(path_) / name, ec);
  std::vector<std::string> now = Entries(), added;
  // Reports what is new since the snapshot: with a and b before and a, b and c now, the result is
  // c. These extra entries are returned, not deleted.
  std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(), std::back_inserter(added));
  return added;
}

}  // namespace vtest
