#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <memory>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "communicator/ssh/comm.h"
#include "testing/sshd/sshd.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vtest::ReadFile;

bool WaitExited(const vardex::RemoteCmd& cmd, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cmd.Exited.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A PKCS#1 PEM RSA key made by ssh-keygen, with its .pub line.
struct RsaKey {
  std::string pem, pub;
};

RsaKey MakeRsaKey(int bits = 2048) {
  vtest::TempDir dir("vardex-sshkey");
  std::string path = dir / "id_rsa";
  std::string cmd = "/usr/bin/ssh-keygen -q -t rsa -b " + std::to_string(bits) + " -m PEM -N '' -C '' -f " + path;
  RsaKey key;
  if (std::system(cmd.c_str()) == 0) {
    key.pem = ReadFile(path);
    key.pub = ReadFile(path + ".pub");
  }
  return key;
}

class SshCommTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [s, err] = vtest::Sshd::Start();
    start_error_ = err ? err->Error() : "";
    sshd_ = s.release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(sshd_, nullptr) << "cannot start sshd: " << start_error_; }
  void TearDown() override { base::SetLogSink({}); }

  base::Socket Dial() {
    auto [sock, err] = base::Socket::Dial(sshd_->Host(), sshd_->Port(), 5000ms);
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    return std::move(sock);
  }

  vardex::Result<std::shared_ptr<vardex::Communicator>> Connect(base::Socket& sock, const ssh::ClientConfig& config) {
    sock = Dial();
    return ssh::New(sock, config);
  }

  std::shared_ptr<vardex::Communicator> PasswordComm(base::Socket& sock) {
    ssh::ClientConfig config{sshd_->User(), {ssh::Password(sshd_->Password())}};
    auto [comm, err] = Connect(sock, config);
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err) << "\n" << sshd_->Log();
    return comm;
  }

  struct Ran {
    std::string out, err;
    int64_t status = 0;
    bool exited = false;
  };

  Ran Run(vardex::Communicator& comm, const std::string& command, std::string input = "", bool with_stdin = false) {
    auto cmd = std::make_shared<vardex::RemoteCmd>();
    cmd->Command = command;
    auto out = std::make_shared<vardex::StringSink>();
    auto err = std::make_shared<vardex::StringSink>();
    cmd->Stdout = out;
    cmd->Stderr = err;
    if (with_stdin) cmd->Stdin = std::make_shared<vardex::StringSource>(input);
    Ran ran;
    if (auto e = comm.Start(cmd)) {
      ADD_FAILURE() << e->Error();
      return ran;
    }
    ran.exited = WaitExited(*cmd);
    ran.status = cmd->ExitStatus.load();
    ran.out = out->Data();
    ran.err = err->Data();
    return ran;
  }

  static std::string Unique(const std::string& prefix) {
    return prefix + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
  }

  // Removes a directory the test made through the guest, pass or fail.
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };

  static inline vtest::Sshd* sshd_ = nullptr;
  static inline std::string start_error_;
  static inline int counter_ = 0;
};

TEST_F(SshCommTest, CommandOutputAndExitStatus) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  struct Case {
    std::string command;
    int64_t status;
    std::string out;
  } cases[] = {
      {"echo hi", 0, "hi\r\n"},
      {"echo out; exit 3", 3, "out\r\n"},
      {"stty size", 0, "80 40\r\n"},  // 80 rows, 40 columns
      {"printf 'a%.0s' $(seq 1 100000)", 0, std::string(100000, 'a')},
  };
  for (const auto& c : cases) {
    Ran ran = Run(*comm, c.command);
    ASSERT_TRUE(ran.exited) << c.command;
    EXPECT_EQ(ran.status, c.status) << c.command;
    EXPECT_EQ(ran.out, c.out) << c.command;
  }
}

TEST_F(SshCommTest, StdinReachesTheCommand) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  Ran ran = Run(*comm, "read x; echo got-$x", "abc\n", true);
  ASSERT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.out.find("got-abc"), std::string::npos) << ran.out;
}

TEST_F(SshCommTest, UploadsArriveWithTheirContent) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  std::string dir = "/tmp/" + Unique("vardex-upload-");
  Removed removed{dir};
  ASSERT_EQ(Run(*comm, "mkdir -p " + dir).status, 0);
  std::string home_name = Unique(".vbox_version-");
  vtest::GuestHome home({home_name});
  ASSERT_FALSE(home.path().empty());

  struct Case {
    std::string remote, local, content;
  } cases[] = {
      {dir + "/script.sh", dir + "/script.sh", "echo hello\n\n"},  // 12 bytes
      {home_name, sshd_->Home() + "/" + home_name, "7.0.4"},       // no slash: the login directory
      {dir + "/empty", dir + "/empty", ""},
      {dir + "/./sub/../big.bin", dir + "/big.bin", std::string(3 * 1024 * 1024 + 7, 'x')},
      // One word for the remote shell, whatever the directory holds.
      {dir + "/a b;$(touch pwned)'q/f.sh", dir + "/a b;$(touch pwned)'q/f.sh", "odd"},
  };
  ASSERT_EQ(Run(*comm, "mkdir -p " + dir + "/\"a b;\\$(touch pwned)'q\"").status, 0);
  for (const auto& c : cases) {
    auto err = comm->Upload(c.remote, std::make_shared<vardex::StringSource>(c.content));
    ASSERT_EQ(err, nullptr) << c.remote << ": " << err->Error();
    EXPECT_TRUE(fs::exists(c.local)) << c.local;
    EXPECT_EQ(ReadFile(c.local), c.content) << c.remote;
  }
  EXPECT_FALSE(fs::exists(sshd_->Home() + "/pwned"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A source over a text that may tell a length of its own (or none).
class TextSource : public vardex::ByteSource {
 public:
  TextSource(std::string text, std::optional<uint64_t> told) : text_(std::move(text)), told_(told) {}
  vardex::Result<size_t> Read(void* data, size_t size) override {
    if (fail_at_ && pos_ >= *fail_at_) return {0, vardex::MakeError("disk went away")};
    size_t n = std::min(size, text_.size() - pos_);
    if (fail_at_) n = std::min(n, *fail_at_ - pos_);
    std::memcpy(data, text_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  std::optional<uint64_t> Size() override { return told_; }
  std::optional<size_t> fail_at_;

 private:
  std::string text_;
  size_t pos_ = 0;
  std::optional<uint64_t> told_;
};

// Whether the source tells its length or not, and however long it is, the
// content arrives whole. A long one of unknown length goes through a
// temporary file, which is gone afterwards.
TEST_F(SshCommTest, UploadsOfSizedAndUnsizedSourcesArriveWhole) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  std::string dir = "/tmp/" + Unique("vardex-upload-");
  Removed removed{dir};
  ASSERT_EQ(Run(*comm, "mkdir -p " + dir).status, 0);
  vtest::TempDir tmp("vardex-spill");
  std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string big;
  for (size_t i = 0; big.size() < (9u << 20); ++i) big += std::to_string(i * 7919) + ",";
  auto file = tmp / "local.bin";
  std::ofstream(file) << big;

  struct Case {
    std::string name;
    std::shared_ptr<vardex::ByteSource> source;
    std::string content;
    bool spilled;
  } cases[] = {
      {"sized", std::make_shared<TextSource>("sized text", 10), "sized text", false},
      {"unsized", std::make_shared<TextSource>("unsized text", std::nullopt), "unsized text", false},
      {"unsized-big", std::make_shared<TextSource>(big, std::nullopt), big, true},
      {"sized-big", std::make_shared<TextSource>(big, big.size()), big, false},
      {"file", vardex::FileSource::Open(file).value, big, false},
  };
  for (auto& c : cases) {
    auto log = std::make_unique<vtest::LogCapture>();
    auto err = comm->Upload(dir + "/" + c.name, c.source);
    auto lines = log->Lines();
    log.reset();
    ASSERT_EQ(err, nullptr) << c.name << ": " << err->Error();
    EXPECT_EQ(ReadFile(dir + "/" + c.name), c.content) << c.name;
    bool spilled = false;
    for (const auto& l : lines) spilled |= l.find("into a temporary file") != std::string::npos;
    EXPECT_EQ(spilled, c.spilled) << c.name;
  }
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) left += e.path().filename() != "local.bin";
  EXPECT_EQ(left, 0u) << "a temporary file stayed behind";
  if (old_tmp.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", old_tmp.c_str(), 1);
}

// A source that yields less or more than the length it told, or fails on
// the way, fails the upload: the sink never gets the closing byte.
TEST_F(SshCommTest, SourceThatBreaksItsLengthFailsTheUpload) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  std::string dir = "/tmp/" + Unique("vardex-upload-");
  Removed removed{dir};
  ASSERT_EQ(Run(*comm, "mkdir -p " + dir).status, 0);
  auto failing = std::make_shared<TextSource>("0123456789", 10);
  failing->fail_at_ = 4;
  struct Case {
    std::shared_ptr<vardex::ByteSource> source;
    std::string error;
  } cases[] = {
      {std::make_shared<TextSource>("short", 10), "upload source ended after 5 of 10 bytes"},
      {std::make_shared<TextSource>("longer than told", 5), "upload source is longer than its 5 bytes"},
      {failing, "disk went away"},
  };
  for (const auto& c : cases) {
    auto err = comm->Upload(dir + "/f", c.source);
    EXPECT_EQ(vardex::ErrorText(err), c.error);
  }
  // The connection still serves.
  EXPECT_EQ(comm->Upload(dir + "/ok", std::make_shared<vardex::StringSource>("ok")), nullptr);
  EXPECT_EQ(ReadFile(dir + "/ok"), "ok");
}

// A gibibyte goes through the communicator service to the SSH connection in
// a process of its own, whose peak memory stays far below the upload's size;
// an upload of unknown length too. Worth its seconds: an upload held whole
// would end a builder on a multi-gigabyte file.
TEST_F(SshCommTest, GibibyteUploadInBoundedMemory) {
  ASSERT_TRUE(vtest::Built({"vardex-test-upload"}));
  for (std::string source : {"known:" + std::to_string(1ull << 30), "unknown:" + std::to_string(96ull << 20)}) {
    base::ProcessSpec launch;
    launch.path = vtest::BinPath("vardex-test-upload");
    launch.args = {std::to_string(sshd_->Port()), sshd_->User(), "/dev/null", source};
    launch.stdin_data = sshd_->Password() + "\n";
    // Under AddressSanitizer freed blocks wait in its quarantine (256 MiB);
    // the bound is about what the upload itself holds.
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0";
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
        asan = entry + ":quarantine_size_mb=0";
      else
        env.push_back(entry);
    }
    env.push_back(asan);
    launch.env = env;
    auto [result, err] = base::Run(launch);
    ASSERT_EQ(err, nullptr) << vardex::ErrorText(err);
    ASSERT_EQ(result.exit_status, 0) << source << ": " << result.err.substr(result.err.size() > 2000 ? result.err.size() - 2000 : 0);
    auto at = result.out.find("peak_rss_kib ");
    ASSERT_NE(at, std::string::npos) << result.out;
    long kib = std::strtol(result.out.c_str() + at + 13, nullptr, 10);
    EXPECT_GT(kib, 0);
    if (vtest::kMemoryBoundsHold) {
      EXPECT_LT(kib, 64 * 1024) << source;
    }
  }
}

// The exact path of the shell provisioner. Other tests on this machine may
// write the same file, so the proof is the record the remote sink reports
// ("Sink: ..." on scp's standard error), not the file's content.
TEST_F(SshCommTest, UploadToTmpScriptSh) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  auto log = std::make_unique<vtest::LogCapture>();
  std::string content = "echo hello\n\n";
  ASSERT_EQ(content.size(), 12u);
  auto err = comm->Upload("/tmp/script.sh", std::make_shared<vardex::StringSource>(content));
  std::vector<std::string> lines = log->Lines();
  log.reset();
  ASSERT_EQ(err, nullptr) << err->Error();
  bool sink_saw_record = false;
  for (const auto& l : lines) sink_saw_record |= l.find("Sink: C0644 12 script.sh") != std::string::npos;
  EXPECT_TRUE(sink_saw_record);
  if (ReadFile("/tmp/script.sh") == content) fs::remove("/tmp/script.sh");
}

TEST_F(SshCommTest, UploadIntoMissingDirectoryFails) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  auto log = std::make_unique<vtest::LogCapture>();
  auto err = comm->Upload("/nonexistent-vardex-dir/x.sh", std::make_shared<vardex::StringSource>("x"));
  std::vector<std::string> lines = log->Lines();
  log.reset();
  ASSERT_NE(err, nullptr);
  bool logged = false;
  for (const auto& l : lines) logged |= l.find("non-zero exit status: 1") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SshCommTest, LogLinesOfStartAndUpload) {
  auto log = std::make_unique<vtest::LogCapture>();
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  Run(*comm, "true");
  std::string dir = "/tmp/" + Unique("vardex-log-");
  Removed removed{dir};
  Run(*comm, "mkdir -p " + dir);
  ASSERT_EQ(comm->Upload(dir + "/f", std::make_shared<vardex::StringSource>("abc")), nullptr);
  std::vector<std::string> lines = log->Lines();
  log.reset();

  std::vector<std::string> want = {
      "SSH host key: ssh-ed25519 SHA256:",
      "starting remote command: true",
      "Opening new SSH session",
      "Starting remote scp process in sink mode",
      "Copying input data into in-memory buffer so we can get the length",
      "Beginning file upload...",
      "Upload complete, closing stdin pipe",
      "Waiting for SSH session to complete",
      "scp stdout (length 3): []byte{0x0, 0x0, 0x0}",
      "scp stderr (length ",
  };
  size_t at = 0;
  int host_key_lines = 0;
  for (const auto& line : lines) {
    host_key_lines += line.find("SSH host key:") != std::string::npos;
    if (at < want.size() && line.find(want[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, want.size()) << "missing: " << (at < want.size() ? want[at] : "");
  EXPECT_EQ(host_key_lines, 1);
}

// 2014 bits is the size of the DigitalOcean builder's temporary key.
// A command's values stay out of the log when it says how to show it, and a
// path that would forge the upload's header line is refused.
TEST_F(SshCommTest, MaskedCommandIsLoggedAndLineFeedPathsRefused) {
  auto log = std::make_unique<vtest::LogCapture>();
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  auto cmd = std::make_shared<vardex::RemoteCmd>();
  cmd->Command = "X=s3cr3t-env-value true";
  cmd->MaskedCommand = "X=<masked> true";
  ASSERT_EQ(comm->Start(cmd), nullptr);
  cmd->Wait();
  EXPECT_EQ(cmd->ExitStatus, 0);
  auto err = comm->Upload("/tmp/x\nC0644 1 y", std::make_shared<vardex::StringSource>("x"));
  std::vector<std::string> lines = log->Lines();
  log.reset();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "remote path must not contain a line feed: \"/tmp/x\\nC0644 1 y\"");
  bool shown = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    shown |= l.find("starting remote command: X=<masked> true") != std::string::npos;
  }
  EXPECT_TRUE(shown);
  EXPECT_FALSE(fs::exists("/tmp/y"));
}

TEST_F(SshCommTest, KeyRingLoginWithRsaKey) {
  for (int bits : {2048, 2014}) {
    RsaKey key = MakeRsaKey(bits);
    ASSERT_FALSE(key.pem.empty()) << "ssh-keygen failed";
    auto [line, lerr] = ssh::AuthorizedKeyFromPEM(key.pem);
    ASSERT_EQ(lerr, nullptr) << lerr->Error();
    // The same line that OpenSSH writes for the key.
    std::string pub = key.pub.substr(0, key.pub.find(' ', 8));
    EXPECT_EQ(line, pub + "\n");
    ASSERT_EQ(sshd_->SetAuthorizedKeys(line), nullptr);

    auto keys = std::make_shared<ssh::SimpleKeychain>();
    ASSERT_EQ(keys->AddPEMKey(key.pem), nullptr);
    base::Socket sock;
    auto [comm, err] = Connect(sock, ssh::ClientConfig{sshd_->User(), {keys}});
    ASSERT_EQ(err, nullptr) << bits << ": " << err->Error() << "\n" << sshd_->Log();
    Ran ran = Run(*comm, "echo key");
    EXPECT_EQ(ran.out, "key\r\n");
  }
  // A default OpenSSH 9 server accepts only the SHA-2 signatures.
  EXPECT_NE(sshd_->Log().find("Accepted publickey"), std::string::npos);
  sshd_->SetAuthorizedKeys("");
}

// A wrong key first, the right one second: the ring offers both in order.
TEST_F(SshCommTest, KeyRingTriesItsKeysInOrder) {
  RsaKey wrong = MakeRsaKey(), right = MakeRsaKey();
  ASSERT_EQ(sshd_->SetAuthorizedKeys(right.pub), nullptr);
  auto keys = std::make_shared<ssh::SimpleKeychain>();
  ASSERT_EQ(keys->AddPEMKey(wrong.pem), nullptr);
  ASSERT_EQ(keys->AddPEMKey(right.pem), nullptr);
  base::Socket sock;
  auto [comm, err] = Connect(sock, ssh::ClientConfig{sshd_->User(), {ssh::Password("wrong-password"), keys}});
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  EXPECT_NE(comm, nullptr);
  sshd_->SetAuthorizedKeys("");
}

TEST_F(SshCommTest, RefusedLogins) {
  RsaKey stranger = MakeRsaKey();
  auto keys = std::make_shared<ssh::SimpleKeychain>();
  ASSERT_EQ(keys->AddPEMKey(stranger.pem), nullptr);
  ssh::ClientConfig configs[] = {
      {sshd_->User(), {ssh::Password("wrong-password")}},
      {sshd_->User(), {keys}},
      {"root", {ssh::Password(sshd_->Password())}},
      {sshd_->User(), {}},
  };
  for (const auto& config : configs) {
    base::Socket sock;
    auto [comm, err] = Connect(sock, config);
    EXPECT_EQ(comm, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find("unable to authenticate"), std::string::npos) << err->Error();
  }
  // The caller's socket stays open and usable after a failed handshake.
  base::Socket sock = Dial();
  auto [comm, err] = ssh::New(sock, configs[0]);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(sock.Valid());
}

TEST_F(SshCommTest, DroppedConnectionGivesNonZeroStatus) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  auto cmd = std::make_shared<vardex::RemoteCmd>();
  cmd->Command = "echo started; sleep 60";
  auto out = std::make_shared<vardex::StringSink>();
  cmd->Stdout = out;
  ASSERT_EQ(comm->Start(cmd), nullptr);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out->Data().find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  sock.Shutdown();  // the duplicate libssh holds shares this socket
  ASSERT_TRUE(WaitExited(*cmd, 20s));
  EXPECT_NE(cmd->ExitStatus.load(), 0);
  EXPECT_NE(comm->Upload("/tmp/x", std::make_shared<vardex::StringSource>("x")), nullptr);
}

TEST_F(SshCommTest, ConcurrentSessionsOnOneConnection) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  std::string dir = "/tmp/" + Unique("vardex-conc-");
  Removed removed{dir};
  ASSERT_EQ(Run(*comm, "mkdir -p " + dir).status, 0);
  std::vector<std::thread> threads;
  std::vector<Ran> results(6);
  std::vector<vardex::Error> upload_errors(3);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back(
        [&, i] { results[i] = Run(*comm, "sleep 0.2; echo n" + std::to_string(i) + "; exit " + std::to_string(i)); });
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      upload_errors[i] = comm->Upload(dir + "/f" + std::to_string(i),
                                      std::make_shared<vardex::StringSource>(std::string(1 << 20, char('a' + i))));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(results[i].exited);
    EXPECT_EQ(results[i].status, i);
    EXPECT_EQ(results[i].out, "n" + std::to_string(i) + "\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(upload_errors[i], nullptr) << vardex::ErrorText(upload_errors[i]);
    EXPECT_EQ(ReadFile(dir + "/f" + std::to_string(i)), std::string(1 << 20, char('a' + i)));
  }
  fs::remove_all(dir);
}

TEST_F(SshCommTest, ConnectionIsReleasedWithTheCommunicator) {
  RsaKey key = MakeRsaKey();
  ASSERT_FALSE(key.pem.empty());
  ASSERT_EQ(sshd_->SetAuthorizedKeys(key.pub), nullptr);
  auto keys = std::make_shared<ssh::SimpleKeychain>();
  ASSERT_EQ(keys->AddPEMKey(key.pem), nullptr);
  size_t before = vtest::OpenDescriptors();
  for (int i = 0; i < 4; ++i) {
    base::Socket sock;
    std::shared_ptr<vardex::Communicator> comm;
    if (i % 2 == 0) {
      comm = PasswordComm(sock);
    } else {
      auto [c, err] = Connect(sock, ssh::ClientConfig{sshd_->User(), {keys}});
      ASSERT_EQ(err, nullptr) << err->Error();
      comm = c;
    }
    ASSERT_NE(comm, nullptr);
    Ran ran = Run(*comm, "true");
    EXPECT_TRUE(ran.exited);
    // The watcher lets go of the connection right after Exited.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(vtest::OpenDescriptors(), before);
  sshd_->SetAuthorizedKeys("");
}

TEST_F(SshCommTest, DownloadIsRefused) {
  base::Socket sock;
  auto comm = PasswordComm(sock);
  ASSERT_NE(comm, nullptr);
  auto sink = std::make_shared<vardex::StringSink>();
  auto err = comm->Download("/etc/hostname", sink);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "not implemented yet");
  EXPECT_EQ(sink->Data(), "");
}

TEST(SshRemotePath, Split) {
  struct Case {
    std::string path, dir, name;
  } cases[] = {
      {"/tmp/script.sh", "/tmp", "script.sh"},
      {".vbox_version", ".", ".vbox_version"},
      {"/script.sh", "/", "script.sh"},
      {"a/b/c.txt", "a/b", "c.txt"},
      {"/tmp//x/./y/../z.iso", "/tmp/x", "z.iso"},
      {"../up.sh", "..", "up.sh"},
      {"./f", ".", "f"},
      {"/tmp/dir/", "/tmp/dir", "dir"},
  };
  for (const auto& c : cases) {
    auto [dir, name] = ssh::SplitRemotePath(c.path);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  EXPECT_EQ(ssh::ScpHeader("script.sh", 12), "C0644 12 script.sh\n");
  EXPECT_EQ(ssh::ScpHeader("empty", 0), "C0644 0 empty\n");
}

TEST(SshKeychain, KeysAndSignatures) {
  ssh::SimpleKeychain keys;
  for (const std::string bad :
       {"", "not a key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"})
    EXPECT_NE(keys.AddPEMKey(bad), nullptr) << bad;
  auto [none, nerr] = keys.Key(0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(nerr, nullptr);

  RsaKey key = MakeRsaKey();
  ASSERT_FALSE(key.pem.empty());
  ASSERT_EQ(keys.AddPEMKey("leading text\n" + key.pem), nullptr);
  for (int i : {-1, 1}) {
    auto [k, err] = keys.Key(i);
    EXPECT_EQ(k, nullptr) << i;
    EXPECT_EQ(err, nullptr) << i;
  }
  auto [pub, perr] = keys.Key(0);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->Type(), "ssh-rsa");

  // Each signature verifies with its own hash and no other.
  auto [check_key, cerr] = ssh::AuthorizedKeyFromPEM(key.pem);
  ASSERT_EQ(cerr, nullptr);
  struct Hash {
    ssh::SignHash hash;
    const EVP_MD* md;
  } hashes[] = {{ssh::SignHash::kSha1, EVP_sha1()},
                {ssh::SignHash::kSha256, EVP_sha256()},
                {ssh::SignHash::kSha512, EVP_sha512()}};
  BIO* bio = BIO_new_mem_buf(key.pem.data(), static_cast<int>(key.pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  std::string data = "session id and request";
  for (const auto& h : hashes) {
    auto [sig, serr] = keys.Sign(0, data, h.hash);
    ASSERT_EQ(serr, nullptr);
    for (const auto& other : hashes) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(ctx, nullptr, other.md, nullptr, pkey);
      int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size());
      EVP_MD_CTX_free(ctx);
      EXPECT_EQ(ok == 1, other.md == h.md);
    }
  }
  EVP_PKEY_free(pkey);
  EXPECT_NE(keys.Sign(1, data).err, nullptr);
}

}  // namespace
