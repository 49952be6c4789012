// A real OpenSSH server for tests: its own configuration and ed25519 host
// key in a temporary directory, listening on one loopback port, with a
// throwaway user that logs in by password or by a key in this instance's
// authorized_keys file. Needs root and openssh-server (scripts/install-deps).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vtest {

// The throwaway login user, shared by every instance.
inline constexpr const char* kSshdUser = "vardex-test";

struct SshdOptions {
  uint16_t port = 0;      // 0: a free loopback port
  std::string dir;        // state directory; empty: a fresh temporary one
  bool detached = false;  // own session; keeps running when the object goes
};

class Sshd {
 public:
  // Starts sshd and waits until it listens. The error names the reason and,
  // when something is missing, scripts/install-deps.
  static vardex::Result<std::unique_ptr<Sshd>> Start(const SshdOptions& options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return port_; }
  std::string User() const { return kSshdUser; }
  std::string Password() const { return password_; }
  std::string Home() const { return home_; }
  // This instance's authorized_keys (owned by the user, 0600, initially
  // empty). Writers may replace it; root-owned 0600 files are accepted too.
  std::string AuthorizedKeysPath() const { return authorized_keys_; }
  // Replaces the authorized_keys contents (one key per line).
  vardex::Error SetAuthorizedKeys(const std::string& lines) const;
  // The state directory (sshd_config, host key, sshd.log, sshd.pid).
  std::string Dir() const { return dir_; }
  // What sshd has written to its log so far.
  std::string Log() const;
  pid_t Pid() const { return pid_; }

  // Kills sshd and the sessions it forked, removes this instance's files.
  // A detached instance is left running by the destructor; Stop (or
  // StopSshdIn) ends it.
  void Stop();

 private:
  Sshd() = default;
  uint16_t port_ = 0;
  std::string password_, home_, authorized_keys_, dir_;
  bool own_dir_ = false;
  bool detached_ = false;
  pid_t pid_ = -1;
};

// Stops the detached sshd whose state directory is dir (the directory
// itself stays).
vardex::Error StopSshdIn(const std::string& dir);

// The user's password (random, made once per machine, kept root-only).
vardex::Result<std::string> SshdUserPassword();

// The user's home directory for a test whose run writes the given names
// into it: every test on the machine shares that home, so this holds a lock
// on it (waiting at most wait) and removes the names when made, so none
// is taken from an earlier run, and again on Clean() or destruction.
class GuestHome {
 public:
  GuestHome(std::vector<std::string> names, std::chrono::seconds wait = std::chrono::seconds(600));
  ~GuestHome();
  GuestHome(const GuestHome&) = delete;
  GuestHome& operator=(const GuestHome&) = delete;

  // Empty when the user or the lock was not to be had.
  const std::string& path() const { return path_; }
  // Removes the names; returns the entries the home has now and did not
  // have when this was made.
  std::vector<std::string> Clean();

 private:
  std::vector<std::string> Entries() const;
  std::vector<std::string> names_, before_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace vtest
