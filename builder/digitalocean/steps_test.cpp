// The steps' edge cases, through whole runs against the API stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "base/socket.h"
#include "testing/digitalocean/builder_fixture.h"
#include "testing/util/fake_guest.h"
#include "testing/util/util.h"

namespace digitalocean {
namespace {

using namespace std::chrono_literals;
using fixture::Harness;
using ::testing::HasSubstr;
using vtest::DoOp;

// A loopback TCP peer that is no SSH server: it closes every connection at
// once, or keeps it open without a word until it is stopped.
class FakeGuest : public vtest::FakeGuest {
 public:
  explicit FakeGuest(bool hold) : vtest::FakeGuest(hold ? Mode::kSilent : Mode::kCloseAtOnce) {}
  // Whether the first held connection reaches its end within five seconds,
  // well before the SSH library gives up by itself.
  bool FirstEnded() { return Ended(0); }
};

TEST(DigitalOceanSteps, EdgeCasesOfTheRun) {
  struct Case {
    const char* name;
    vardex::Value overrides;
    std::function<void(Harness&)> setup;
    std::string error;  // the run's error, exactly; empty: none
    std::function<void(Harness&, vtest::LogCapture&)> check;
  };
  auto count = [](vtest::LogCapture& log, const std::string& prefix) {
    int n = 0;
    for (const auto& t : log.Texts()) n += t.starts_with(prefix);
    return n;
  };
  const std::string kNon200 = "Received non-200 HTTP status from DigitalOcean: 500";
  const char* kFailed = R"({"status":"ERROR","error_message":"injected"})";
  const Case cases[] = {
      {"the droplet never becomes active",
       {{"state_timeout", "300ms"}},
       [](Harness& h) { h.fake.SetStatusQueries(1000000); },
       "Error waiting for droplet to become active: Timeout while waiting to for droplet to become active",
       [](Harness& h, vtest::LogCapture&) {
         // The poller stopped with its wait.
         int calls = h.fake.Calls(DoOp::kDropletStatus);
         std::this_thread::sleep_for(200ms);
         EXPECT_EQ(h.fake.Calls(DoOp::kDropletStatus), calls);
         EXPECT_TRUE(h.fake.Droplets().empty());
       }},
      {"the droplet never powers off",
       {{"state_timeout", "300ms"}},
       [](Harness& h) {
         h.hook = std::make_shared<fixture::FuncHook>([&h](const std::string&, std::shared_ptr<vardex::Communicator>) {
           h.fake.SetStatusQueries(1000000);
           return nullptr;
         });
       },
       "Error waiting for droplet to become 'off': Timeout while waiting to for droplet to become active",
       [](Harness& h, vtest::LogCapture&) { EXPECT_EQ(h.fake.Calls(DoOp::kSnapshot), 0); }},
      {"three status queries fail in a row", vardex::Value::object(),
       [&](Harness& h) {
         for (int call : {1, 2, 3}) h.fake.Answer(DoOp::kDropletStatus, call, 500, kFailed);
       },
       "Error waiting for droplet to become active: 3 droplet status queries in a row failed, the last with: " +
           kNon200,
       [&](Harness&, vtest::LogCapture& log) { EXPECT_TRUE(log.Has(kNon200)); }},
      {"two failed status queries are asked again", vardex::Value::object(),
       [&](Harness& h) {
         for (int call : {4, 5}) h.fake.Answer(DoOp::kDropletStatus, call, 500, kFailed);
       },
       "", [](Harness& h, vtest::LogCapture& log) { EXPECT_TRUE(log.Has("Checking droplet status... (attempt: 4)")); }},
      {"a droplet without an address", vardex::Value::object(), [](Harness& h) { h.fake.SetActiveIP(""); },
       "Error connecting to SSH: the droplet has no IP address",
       [&](Harness& h, vtest::LogCapture& log) {
         EXPECT_EQ(count(log, "Opening TCP conn"), 0);
         EXPECT_TRUE(h.fake.Alive().empty());
       }},
      {"an ssh_port that is no port",
       {{"ssh_port", 70000}},
       [](Harness&) {},
       "ssh_port 70000 is not between 1 and 65535",
       [&](Harness& h, vtest::LogCapture& log) {
         EXPECT_EQ(count(log, "Opening TCP conn"), 0);
         EXPECT_TRUE(h.fake.Alive().empty());
       }},
      {"a seeded image named like the snapshot comes first",
       {{"snapshot_name", "fixed name"}},
       [](Harness& h) {
         h.fake.Answer(DoOp::kImages, 1, 200,
                       R"({"status":"OK","images":[{"id":7,"name":"other"},{"id":4000001,"name":"fixed name"},)"
                       R"({"id":5000001,"name":"fixed name"}]})");
       },
       "",
       [](Harness& h, vtest::LogCapture& log) { EXPECT_TRUE(log.Has("Snapshot image ID: 4000001")); }},
      {"the snapshot is not listed", vardex::Value::object(),
       [](Harness& h) { h.fake.Answer(DoOp::kImages, 1, 200, R"({"status":"OK","images":[{"id":7,"name":"x"}]})"); },
       "Couldn't find snapshot to get the image ID. Bug?", nullptr},
      {"creating the droplet fails: its clean-up does not pause",
       {{"event_delay", "30s"}},
       [&](Harness& h) { h.fake.Answer(DoOp::kCreateDroplet, 1, 500, kFailed); },
       "Error creating droplet: " + kNon200,
       [](Harness& h, vtest::LogCapture& log) {
         EXPECT_FALSE(log.Has("Sleeping for 30s, event_delay"));
         EXPECT_THAT(h.ui->Lines("say"), ::testing::Not(::testing::Contains("Destroying droplet...")));
         EXPECT_TRUE(h.fake.Alive().empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::LogCapture log;
    Harness h(c.overrides);
    ASSERT_EQ(h.prepare_err, nullptr) << vardex::ErrorText(h.prepare_err);
    c.setup(h);
    auto [artifact, err] = h.Run();
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    EXPECT_EQ(artifact != nullptr, c.error.empty());
    if (!c.error.empty()) {
      EXPECT_THAT(h.ui->Lines("error"), ::testing::Contains(c.error));
    }
    if (c.check) c.check(h, log);
  }
}

TEST(DigitalOceanSteps, SixthFailedHandshakeEndsTheSSHWait) {
  vtest::LogCapture log;
  FakeGuest guest(false);
  Harness h(vardex::Value{{"ssh_port", guest.Port()}});
  auto [artifact, err] = h.Run();
  EXPECT_TRUE(vardex::ErrorText(err).starts_with("Error connecting to SSH: ")) << vardex::ErrorText(err);
  EXPECT_EQ(guest.Accepted(), 6);
  int errors = 0;
  for (const auto& t : log.Texts()) errors += t.starts_with("SSH handshake error: ");
  EXPECT_EQ(errors, 6);
  EXPECT_TRUE(log.Has("Opening TCP conn for SSH to 127.0.0.1:" + std::to_string(guest.Port()) + " (attempt 6)"));
  EXPECT_TRUE(h.fake.Alive().empty());
}

TEST(DigitalOceanSteps, AHandshakeUnderWayWhenTheWaitEndsIsClosed) {
  vtest::LogCapture log;
  FakeGuest guest(true);  // accepts, never answers
  Harness h(vardex::Value{{"ssh_port", guest.Port()}, {"ssh_timeout", "500ms"}});
  auto [artifact, err] = h.Run();
  EXPECT_EQ(vardex::ErrorText(err), "Timeout waiting for SSH to become available.");
  EXPECT_EQ(guest.Accepted(), 1);
  // The clean-up woke the handshake; its thread closed the connection.
  EXPECT_TRUE(guest.FirstEnded());
  EXPECT_TRUE(h.fake.Alive().empty());
}

TEST(DigitalOceanSteps, CancelDuringThePowerOffPauseSkipsThePowerOff) {
  vtest::LogCapture log;
  Harness h(vardex::Value{{"event_delay", "2s"}});
  auto run = std::async(std::launch::async, [&] { return h.Run(); });
  ASSERT_TRUE(log.WaitFor("Sleeping for 2s, event_delay", 30s));
  h.builder->Cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto [artifact, err] = run.get();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(artifact, nullptr);
  EXPECT_TRUE(log.Has("Interrupt detected, not powering off the droplet."));
  EXPECT_EQ(h.fake.Calls(DoOp::kPowerOff), 0);
  // The pause before the destroy still ran.
  int pauses = 0;
  for (const auto& t : log.Texts()) pauses += t == "Sleeping for 2s, event_delay";
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(h.fake.Alive().empty());
}

}  // namespace
}  // namespace digitalocean
