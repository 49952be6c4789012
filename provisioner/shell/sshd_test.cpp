// The provisioner against a real sshd through the SSH communicator: real
// scripts, real output, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "communicator/ssh/comm.h"
#include "provisioner/shell/provisioner.h"
#include "testing/sshd/sshd.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"
#include "text/strings.h"

namespace {

// Lines shown after the exit keep their line end (\r\n under a pty).
std::string Trim(const std::string& s) { return std::string(text::TrimSpace(s, " \t\r\n")); }

// The script's output: its standard output and error, no progress line.
std::vector<std::string> Output(vtest::RecordingUi& ui) { return ui.Texts({"error", "message"}); }

class ShellOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sshd, err] = vtest::Sshd::Start();
    ASSERT_EQ(err, nullptr) << err->Error();
    sshd_ = std::move(sshd);
    auto [sock, derr] = base::Socket::Dial(sshd_->Host(), sshd_->Port(), std::chrono::seconds(10));
    ASSERT_EQ(derr, nullptr) << derr->Error();
    sock_ = std::move(sock);
    ssh::ClientConfig config{sshd_->User(), {ssh::Password(sshd_->Password())}};
    auto [comm, cerr] = ssh::New(sock_, config);
    ASSERT_EQ(cerr, nullptr) << cerr->Error();
    comm_ = comm;
  }
  void TearDown() override {
    // The guest is this machine: its uploaded script goes too.
    if (sshd_) {
      std::error_code ec;
      std::filesystem::remove(Remote(), ec);
    }
    comm_.reset();
    sock_.Close();
    if (sshd_) sshd_->Stop();
  }
  std::string Script(const std::string& name, const std::string& body) { return dir_.File(name, body); }
  // A remote path of this test's own, so parallel tests do not collide.
  std::string Remote() {
    return "/tmp/vardex-shell-" + std::to_string(::getpid()) + "-" + std::to_string(sshd_->Port()) + ".sh";
  }

  std::unique_ptr<vtest::Sshd> sshd_;
  base::Socket sock_;
  std::shared_ptr<vardex::Communicator> comm_;
  vtest::TempDir dir_{"vardex-shellssh"};
};

}  // namespace

TEST_F(ShellOverSsh, InlineAndScriptsRunInOrderWithEveryLine) {
  std::string many = Script("many.sh", "i=0\nwhile [ $i -lt 10000 ]; do echo \"line $i\"; i=$((i+1)); done\n");
  std::string second = Script("second.sh", "echo \"second $GREETING\"\n");
  shell::Provisioner scripts;
  ASSERT_EQ(scripts.Prepare(
                {{{"scripts", {many, second}}, {"remote_path", Remote()}, {"environment_vars", {"GREETING=hi"}}}}),
            nullptr);
  auto ui = std::make_shared<vtest::RecordingUi>();
  ASSERT_EQ(scripts.Provision(ui, comm_), nullptr);
  auto lines = Output(*ui);
  ASSERT_EQ(lines.size(), 10001u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(Trim(lines[i]), "line " + std::to_string(i));
  EXPECT_EQ(Trim(lines[10000]), "second hi");

  shell::Provisioner inl;
  ASSERT_EQ(inl.Prepare({{{"inline", {"echo one", "echo '  two  '"}}, {"remote_path", Remote()}}}), nullptr);
  auto ui2 = std::make_shared<vtest::RecordingUi>();
  ASSERT_EQ(inl.Provision(ui2, comm_), nullptr);
  auto got = Output(*ui2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Trim(got[0]), "one");
  EXPECT_EQ(Trim(got[1]), "two");
}

TEST_F(ShellOverSsh, NonZeroExitFailsAndStopsLaterScripts) {
  std::string fails = Script("fails.sh", "echo before\nexit 3\n");
  std::string never = Script("never.sh", "echo never\n");
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"scripts", {fails, never}}, {"remote_path", Remote()}}}), nullptr);
  auto ui = std::make_shared<vtest::RecordingUi>();
  auto err = p.Provision(ui, comm_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Script exited with non-zero exit status: 3");
  auto lines = Output(*ui);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
}

// Values and a path that a shell would split run nothing extra, and the
// script's own status is reported.
TEST_F(ShellOverSsh, ValuesAndPathCannotSplitTheCommand) {
  std::string mark = "/tmp/vardex-shell-mark-" + std::to_string(::getpid()) + "-" + std::to_string(sshd_->Port());
  std::string remote = Remote() + " a;b.sh";
  std::string script = Script("print.sh", "printf '%s|%s|%s\\n' \"$B\" \"$C\" \"$D\"\nexit 4\n");
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"script", script},
                        {"remote_path", remote},
                        {"environment_vars", {"B=x;touch " + mark, "C=$(touch " + mark + ")", "D=it's a b"}}}}),
            nullptr);
  auto ui = std::make_shared<vtest::RecordingUi>();
  auto err = p.Provision(ui, comm_);
  bool marked = std::filesystem::exists(mark);
  std::filesystem::remove(mark);
  std::filesystem::remove(remote);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Script exited with non-zero exit status: 4");
  EXPECT_FALSE(marked);
  auto lines = Output(*ui);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Trim(lines[0]), "x;touch " + mark + "|$(touch " + mark + ")|it's a b");
}
