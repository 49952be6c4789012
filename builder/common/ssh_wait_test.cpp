// The shared SSH connection worker: a give-up in the middle of an attempt,
// the handshake time limit, and the worker's end with the step.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "builder/common/ssh_wait.h"
#include "stagerun/runner.h"
#include "testing/util/fake_guest.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener whose queue one connection fills: every further dial
// waits for an answer that never comes.
class FullListener {
 public:
  FullListener() {
    auto [l, err] = base::Socket::Listen("127.0.0.1", 0, 0);
    if (err) ADD_FAILURE() << err->Error();
    listener_ = std::move(l);
    auto [first, derr] = base::Socket::Dial("127.0.0.1", Port(), 1s);
    if (derr) ADD_FAILURE() << derr->Error();
    first_ = std::move(first);
  }
  uint16_t Port() const { return listener_.LocalPort(); }

 private:
  base::Socket listener_;
  base::Socket first_;
};

SSHConnectOptions Options(uint16_t port) {
  SSHConnectOptions opts;
  opts.client.User = "nobody";
  opts.client.Auth.emplace_back(ssh::Password("x"));
  opts.pause = 50ms;
  opts.address = [port](int) { return SSHAddress{"127.0.0.1", port}; };
  opts.cancelled_log = "cancelled";
  opts.dial_failed_log = "dial failed: ";
  opts.handshake_timeout_log = "handshake timeout";
  opts.handshake_failed_log = "handshake failed: ";
  return opts;
}

// A cancelled run ends the wait within the check, and the worker, woken in
// the middle of its dial or its handshake, ends at once and leaves nothing
// open; the give-up's dial error is not the guest's and is not logged.
TEST(SSHConnectorTest, CancelInTheMiddleOfAnAttemptEndsTheWorkerAtOnce) {
  vtest::FakeGuest silent(vtest::FakeGuest::Mode::kSilent);
  FullListener full;
  struct Case {
    const char* name;
    uint16_t port;
    bool handshake;  // the give-up finds a handshake under way, else a dial
  };
  for (const auto& c : {Case{"handshake under way", silent.Port(), true}, Case{"dial under way", full.Port(), false}}) {
    SCOPED_TRACE(c.name);
    vtest::LogCapture log;
    auto state = std::make_shared<stagerun::StateBag>();
    auto ui = std::make_shared<vtest::RecordingUi>();
    int accepted = silent.Accepted();
    SSHConnector connector;
    connector.Start(ui, Options(c.port));
    std::thread cancel([state] {
      std::this_thread::sleep_for(300ms);
      state->Put(stagerun::kCancelled, true);
    });
    auto start = Clock::now();
    auto result = connector.Wait(state, confbind::Duration(int64_t(60) * 1'000'000'000), 100ms);
    cancel.join();
    EXPECT_EQ(result.kind, SSHWaitResult::kCancelled);
    EXPECT_LT(Clock::now() - start, 2s);
    auto stop = Clock::now();
    connector.Close();
    EXPECT_LT(Clock::now() - stop, 1s) << "the worker outlived the give-up by more than its wake-up";
    EXPECT_TRUE(log.Has("Interrupt detected, quitting waiting for SSH."));
    EXPECT_TRUE(log.Has("cancelled"));
    EXPECT_FALSE(log.Contains("dial failed: "));
    if (c.handshake) {
      ASSERT_EQ(silent.Accepted(), accepted + 1);
      EXPECT_TRUE(silent.Ended(accepted, 2s)) << "the abandoned handshake's connection stayed open";
      EXPECT_TRUE(log.Contains("handshake failed: "));
    }
  }
}

// A handshake that takes longer than its limit is given up: its connection
// is closed and the next attempt follows; failures past the limit do not
// count towards the handshake limit.
TEST(SSHConnectorTest, HandshakeTimeLimitClosesTheAttemptAndTriesAgain) {
  vtest::FakeGuest silent(vtest::FakeGuest::Mode::kSilent);
  vtest::LogCapture log;
  auto state = std::make_shared<stagerun::StateBag>();
  auto ui = std::make_shared<vtest::RecordingUi>();
  auto opts = Options(silent.Port());
  opts.handshake_timeout = 200ms;
  opts.handshake_limit = 1;
  SSHConnector connector;
  connector.Start(ui, opts);
  auto result = connector.Wait(state, confbind::Duration(1'200'000'000), 100ms);
  EXPECT_EQ(result.kind, SSHWaitResult::kTimedOut);
  connector.Close();
  ASSERT_GE(silent.Accepted(), 3);
  for (int i = 0; i < silent.Accepted(); ++i) EXPECT_TRUE(silent.Ended(i, 2s)) << "connection " << i;
  EXPECT_TRUE(log.Has("handshake timeout"));
  EXPECT_FALSE(log.Contains("dial failed: "));
}

// The worker's result: the failed handshake at the limit ends the wait with
// its error, and a refused dial is logged and retried until then.
TEST(SSHConnectorTest, FailedHandshakesEndTheWaitAtTheLimit) {
  // Closes every connection at once, so every handshake fails.
  vtest::FakeGuest closing(vtest::FakeGuest::Mode::kCloseAtOnce);
  vtest::FakeGuest closed(vtest::FakeGuest::Mode::kClosed);
  vtest::LogCapture log;
  auto state = std::make_shared<stagerun::StateBag>();
  auto ui = std::make_shared<vtest::RecordingUi>();
  auto opts = Options(closing.Port());
  uint16_t refused = closed.Port();
  // The first attempt meets a closed port, the rest the closing peer.
  opts.address = [refused, port = closing.Port()](int attempt) {
    return SSHAddress{"127.0.0.1", attempt == 1 ? refused : port};
  };
  opts.handshake_limit = 3;
  opts.connected_say = "connected";
  SSHConnector connector;
  connector.Start(ui, opts);
  auto result = connector.Wait(state, confbind::Duration(int64_t(30) * 1'000'000'000), 100ms);
  connector.Close();
  ASSERT_EQ(result.kind, SSHWaitResult::kFailed);
  EXPECT_EQ(closing.Accepted(), 3);
  int failures = 0;
  std::string last;
  for (const auto& t : log.Texts()) {
    if (t.starts_with("handshake failed: ")) {
      ++failures;
      last = t.substr(std::string("handshake failed: ").size());
    }
  }
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(result.err->Error(), last);
  EXPECT_TRUE(log.Contains("dial failed: dial tcp 127.0.0.1:" + std::to_string(refused)));
  EXPECT_FALSE(log.Has("cancelled"));
  EXPECT_FALSE(ui->Contains("connected"));
}

}  // namespace
}  // namespace common
