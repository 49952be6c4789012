/*
 * Starts real sshd processes and checks them from outside: by the banner on their port, by file
 * modes on disk and by signal 0 to their process id. One test runs two instances side by side and
 * stops the first while the second must go on serving. The other lets a detached instance outlive
 * its object, then ends it through its state directory.
 */
#include "testing/sshd/sshd.h"
#include "testing/util/util.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/socket.h"

namespace {

// sshd sends its identification line unasked, so nothing is written first. A failure comes back as
// its error text, which fails the callers' prefix check.
std::string Banner(uint16_t port) {
  auto [sock, err] = base::Socket::Dial("127.0.0.1", port, std::chrono::milliseconds(5000));
  if (err) return err->Error();
  char buf[64] = {};
  auto [n, rerr] = sock.Recv(buf, sizeof(buf) - 1);
  return rerr ? rerr->Error() : std::string(buf, n);
}

TEST(SshdFixture, TwoInstancesListenOnTheirOwnPortsAndStop) {
  auto [a, aerr] = vtest::Sshd::Start();
  ASSERT_EQ(aerr, nullptr) << aerr->Error();
  auto [b, berr] = vtest::Sshd::Start();
  ASSERT_EQ(berr, nullptr) << berr->Error();
  EXPECT_NE(a->Port(), b->Port());
  EXPECT_NE(a->AuthorizedKeysPath(), b->AuthorizedKeysPath());
  EXPECT_EQ(Banner(a->Port()).rfind("SSH-2.0-", 0), 0u);
  EXPECT_EQ(Banner(b->Port()).rfind("SSH-2.0-", 0), 0u);
  EXPECT_FALSE(a->Password().empty());
  EXPECT_EQ(a->User(), "vardex-test");

  struct stat st;
  ASSERT_EQ(::stat(a->AuthorizedKeysPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((a->Dir() + "/ssh_host_ed25519_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  pid_t pid = a->Pid();
  std::string dir = a->Dir();
  a->Stop();
  // Signal 0 still succeeds on a zombie, so this needs the process reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(Banner(b->Port()).rfind("SSH-2.0-", 0), 0u);
}

TEST(SshdFixture, DetachedOnAGivenPortSurvivesItsObject) {
  vtest::TempDir tmp("vardex-sshd-test");
  std::string dir = tmp.path();
  uint16_t port;
  {
    // Port 0 lets the kernel pick a free port; the scope ends the probe before sshd has to bind
    // the same number.
    auto [probe, perr] = base::Socket::Listen("127.0.0.1", 0);
    ASSERT_EQ(perr, nullptr);
    port = probe.LocalPort();
  }
  vtest::SshdOptions options;
  options.dir = dir;
  options.port = port;
  options.detached = true;
  pid_t pid;
  {
    auto [s, err] = vtest::Sshd::Start(options);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(s->Port(), port);
    pid = s->Pid();
  }
  EXPECT_EQ(Banner(port).rfind("SSH-2.0-", 0), 0u);
  EXPECT_EQ(vtest::StopSshdIn(dir), nullptr);
  ::waitpid(pid, nullptr, WNOHANG);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
