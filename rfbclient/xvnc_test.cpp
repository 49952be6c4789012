// The client against a real VNC server: Xvnc on loopback with a private
// display, logging every key event it receives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rfbclient/client.h"
#include "testing/util/util.h"

extern char** environ;

namespace rfbclient {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kDesktopName[] = "vardex rfb test";
constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 48;

std::string FindXvnc() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/Xvnc";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

using vtest::ReadFile;

// One Xvnc process with its own display number, port and log; stopped,
// reaped and cleaned up on destruction.
class Xvnc {
 public:
  ~Xvnc() { Stop(); }

  // Starts Xvnc; the display and port are retried when another test took
  // them first.
  ::testing::AssertionResult Start() {
    std::string program = FindXvnc();
    if (program.empty())
      return ::testing::AssertionFailure()
             << "Xvnc is not installed (tigervnc-standalone-server); run scripts/install-deps";
    char tmpl[] = "/tmp/rfbclient-xvnc-XXXXXX";
    if (!::mkdtemp(tmpl)) return ::testing::AssertionFailure() << "mkdtemp failed";
    dir_ = tmpl;
    log_ = dir_ + "/xvnc.log";

    int display = vtest::SpreadStart(200, 600, 1);
    for (int attempt = 0; attempt < 40; attempt++, display++) {
      if (fs::exists(fmt::format("/tmp/.X{}-lock", display)) || fs::exists(fmt::format("/tmp/.X11-unix/X{}", display)))
        continue;
      auto [probe, err] = base::Socket::Listen("127.0.0.1", 0);
      if (err) return ::testing::AssertionFailure() << err->Error();
      port_ = probe.LocalPort();
      probe.Close();
      if (Spawn(program, display) && WaitReady()) {
        display_ = display;
        return ::testing::AssertionSuccess();
      }
      Stop(false);
    }
    return ::testing::AssertionFailure() << "Xvnc did not start; last log:\n" << ReadFile(log_);
  }

  uint16_t Port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }

  // The key events of the log, in order, as (keysym, down).
  std::vector<std::pair<uint32_t, bool>> KeyEvents() const {
    std::vector<std::pair<uint32_t, bool>> out;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line)) {
      for (auto [marker, down] : {std::pair{"Key pressed: 0x", true}, std::pair{"Key released: 0x", false}}) {
        auto at = line.find(marker);
        if (at != std::string::npos)
          out.emplace_back(static_cast<uint32_t>(std::stoul(line.substr(at + std::strlen(marker)), nullptr, 16)), down);
      }
    }
    return out;
  }

  // Waits until the log holds n key events or the deadline passes.
  std::vector<std::pair<uint32_t, bool>> WaitKeyEvents(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto events = KeyEvents();
    while (events.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      events = KeyEvents();
    }
    return events;
  }

  base::Socket Dial() {
    auto [s, err] = base::Socket::Dial("127.0.0.1", port_, 5000ms);
    EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
    return std::move(s);
  }

  void Stop(bool remove_dir = true) {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!Reap(5s)) {
        ::kill(pid_, SIGKILL);
        Reap(5s);
        // A killed server leaves its lock and socket behind.
        std::error_code ec;
        fs::remove(fmt::format("/tmp/.X{}-lock", spawned_display_), ec);
        fs::remove(fmt::format("/tmp/.X11-unix/X{}", spawned_display_), ec);
      }
      pid_ = -1;
    }
    if (remove_dir && !dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  bool Spawn(const std::string& program, int display) {
    std::vector<std::string> args = {program,
                                     fmt::format(":{}", display),
                                     "-SecurityTypes",
                                     "None",
                                     "-localhost",
                                     "-rfbport",
                                     std::to_string(port_),
                                     "-nolisten",
                                     "tcp",
                                     "-desktop",
                                     kDesktopName,
                                     "-geometry",
                                     fmt::format("{}x{}", kWidth, kHeight),
                                     "-depth",
                                     "24",
                                     "-Log",
                                     "*:stderr:100"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    spawned_display_ = display;
    return true;
  }

  bool WaitReady() {
    std::string ready = fmt::format("port {}", port_);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = Log();
      if (log.find("Listening for VNC connections") != std::string::npos && log.find(ready) != std::string::npos)
        return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited: display or port taken
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool Reap(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      pid_t rc = ::waitpid(pid_, &status, WNOHANG);
      if (rc == pid_ || rc < 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  int display_ = -1;
  int spawned_display_ = -1;
  uint16_t port_ = 0;
};

TEST(RfbXvnc, KeyEventsArriveInOrder) {
  Xvnc server;
  ASSERT_TRUE(server.Start());
  ClientConfig config;
  config.Exclusive = true;
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(conn->DesktopName(), kDesktopName);
  EXPECT_EQ(conn->FrameBufferWidth(), kWidth);
  EXPECT_EQ(conn->FrameBufferHeight(), kHeight);

  // What typing "aA~<enter>" with an Escape and a Tab sends: Shift held
  // around the upper-case letter and the tilde.
  const std::vector<std::pair<uint32_t, bool>> events = {
      {0x61, true},   {0x61, false},   {0xFFE1, true}, {0x41, true},    {0x41, false},  {0xFFE1, false},
      {0xFFE1, true}, {0x7E, true},    {0x7E, false},  {0xFFE1, false}, {0xE9, true},   {0xE9, false},
      {0xFF1B, true}, {0xFF1B, false}, {0xFF09, true}, {0xFF09, false}, {0xFF0D, true}, {0xFF0D, false}};
  for (auto [keysym, down] : events) ASSERT_EQ(conn->KeyEvent(keysym, down), nullptr);
  EXPECT_EQ(server.WaitKeyEvents(events.size()), events);
  EXPECT_EQ(conn->Close(), nullptr);
  EXPECT_NE(server.Log().find("non-shared connection"), std::string::npos) << "exclusive access was not asked for";
}

TEST(RfbXvnc, FramebufferUpdatesDecode) {
  Xvnc server;
  ASSERT_TRUE(server.Start());
  auto queue = std::make_shared<ServerMessageQueue>(16);
  ClientConfig config;
  config.ServerMessageCh = queue;
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_TRUE(conn->PixelFormat().TrueColor);

  // Raw only, first in the server's format, then in a one-byte format of our
  // choice: a misread pixel count would misalign the stream and end the
  // reader, so a second whole update shows both decodings stayed in step.
  ASSERT_EQ(conn->SetEncodings({std::make_shared<RawEncoding>()}), nullptr);
  const PixelFormat small{8, 8, false, true, 7, 7, 3, 0, 3, 6};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_EQ(conn->SetPixelFormat(small), nullptr);
    }
    const PixelFormat format = conn->PixelFormat();
    ASSERT_EQ(conn->FramebufferUpdateRequest(false, 0, 0, kWidth, kHeight), nullptr);
    uint64_t pixels = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pixels < uint64_t{kWidth} * kHeight && std::chrono::steady_clock::now() < deadline) {
      auto update = std::dynamic_pointer_cast<FramebufferUpdateMessage>(queue->Take(1s));
      if (!update) continue;
      for (const auto& rect : update->Rectangles) {
        auto raw = std::dynamic_pointer_cast<RawEncoding>(rect.Enc);
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(raw->Colors.size(), size_t{rect.Width} * rect.Height);
        for (const auto& c : raw->Colors) {
          ASSERT_LE(c.R, format.RedMax);
          ASSERT_LE(c.G, format.GreenMax);
          ASSERT_LE(c.B, format.BlueMax);
        }
        pixels += raw->Colors.size();
      }
    }
    EXPECT_EQ(pixels, uint64_t{kWidth} * kHeight);
  }
  EXPECT_EQ(conn->PointerEvent(1, 3, 4), nullptr);
  EXPECT_EQ(conn->CutText("h\xc3\xa9llo"), nullptr);
  // Still connected after all of it: a key still reaches the server.
  ASSERT_EQ(conn->KeyEvent(0x62, true), nullptr);
  ASSERT_EQ(conn->KeyEvent(0x62, false), nullptr);
  EXPECT_EQ(server.WaitKeyEvents(2), (std::vector<std::pair<uint32_t, bool>>{{0x62, true}, {0x62, false}}));
  EXPECT_EQ(conn->Close(), nullptr);
  const std::string log = server.Log();
  EXPECT_NE(log.find("Client pixel format depth 8 (8bpp) bgr233"), std::string::npos);
  EXPECT_NE(log.find("Remote clipboard announced"), std::string::npos) << "the cut text did not arrive";
  EXPECT_EQ(log.find("non-shared connection"), std::string::npos) << "shared access was not asked for";
}

}  // namespace
}  // namespace rfbclient
