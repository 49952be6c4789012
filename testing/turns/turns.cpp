/*
 * Checks that a builder shared by two RPC connections makes Prepare wait for a running Run, yet
 * lets Cancel through. The Ui and cache handed to the run block in the gate, which holds the run
 * at a known point while the second connection acts. Each call that may block has its own async
 * task, so the test thread stays free to watch the log, open the gate and time the endings.
 */
#include "testing/turns/turns.h"

#include <gtest/gtest.h>

#include <future>

#include "base/mutex.h"
#include "testing/util/util.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/components.h"
#include "vardex/rpc/handover.h"
#include "vardex/rpc/server.h"
#include "vardex/rpc/settings.h"

namespace vtest {
namespace {

using namespace std::chrono_literals;

class GateUi : public vardex::Ui {
 public:
  explicit GateUi(Gate& gate) : gate_(gate) {}
  vardex::Result<std::string> Ask(const std::string&) override {
    gate_.Enter();
    return {"", nullptr};
  }
  void Error(const std::string&) override { gate_.Enter(); }
  void Message(const std::string&) override { gate_.Enter(); }
  void Say(const std::string&) override { gate_.Enter(); }

 private:
  Gate& gate_;
};

// Answers each lock request with the same path, whatever the key; only taking a lock enters the
// gate, so releasing never blocks.
class GateCache : public vardex::Cache {
 public:
  GateCache(Gate& gate, std::string dir) : gate_(gate), dir_(std::move(dir)) {}
  std::string Lock(const std::string&) override {
    gate_.Enter();
    return dir_ + "/entry";
  }
  std::pair<std::string, bool> RLock(const std::string&) override {
    gate_.Enter();
    // The false goes with the path as the second half of the answer, the same for every key.
    return {dir_ + "/entry", false};
  }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string&) override {}

 private:
  Gate& gate_;
  std::string dir_;
};

// Each call makes a server of its own around the same builder object, so two connections share
// nothing but the builder.
std::shared_ptr<vardex::rpc::Client> Connect(const std::shared_ptr<vardex::Builder>& builder) {
  auto server = vardex::rpc::Server::New();
  vardex::rpc::RegisterBuilder(*server, builder);
  auto [address, err] = vardex::rpc::ServeSingleConn(server);
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  auto [client, derr] = vardex::rpc::Client::Dial(address);
  EXPECT_EQ(derr, nullptr) << vardex::ErrorText(derr);
  return client;
}

}  // namespace

void Gate::Enter() {
  base::MutexLock lock(mu_);
  entered_ = true;
  cv_.NotifyAll();
  // Every caller that comes before Open waits here, not just the first. Neither flag is ever
  // reset, so a gate serves one run only.
  cv_.WaitFor(lock, 60s, [&]() REQUIRES(mu_) { return open_; });
}

bool Gate::AwaitEntered(std::chrono::milliseconds limit) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return entered_; });
}

void Gate::Open() {
  base::MutexLock lock(mu_);
  open_ = true;
  cv_.NotifyAll();
}

void ExpectPrepareWaitsForRun(const std::shared_ptr<vardex::Builder>& builder, const std::vector<vardex::Value>& raws,
                              Gate& gate, const std::string& cache_dir) {
  vardex::rpc::SetPortRange(SpreadStart(20000, 40, 250), 31999);
  vardex::rpc::SetSessionToken(vardex::plugin::NewSessionToken());
  vardex::rpc::BuilderProxy runner(Connect(builder));
  vardex::rpc::BuilderProxy other(Connect(builder));
  ASSERT_EQ(runner.Prepare(raws), nullptr);

  // Capturing starts before the tasks, so the cancel message cannot slip by. The futures are
  // declared after everything their lambdas refer to; they are destroyed first, and a future from
  // std::async blocks there until its task ends.
  LogCapture log;
  auto run = std::async(std::launch::async, [&] {
    return runner.Run(std::make_shared<GateUi>(gate), nullptr, std::make_shared<GateCache>(gate, cache_dir));
  });
  bool held = gate.AwaitEntered(30s);
  EXPECT_TRUE(held) << "the run never reached the gate";
  // Started only after the wait for the gate; earlier, this Prepare could get its turn ahead of
  // the run.
  auto prepare = std::async(std::launch::async, [&] { return other.Prepare(raws); });
  if (held) {
    // Still pending after 300 ms counts as waiting. If the run never got to the gate, the check
    // would prove nothing and is left out.
    EXPECT_EQ(prepare.wait_for(300ms), std::future_status::timeout) << "Prepare went on during the Run";
  }
  // Cancel takes no turn: it reaches the held run.
  auto cancel = std::async(std::launch::async, [&] { other.Cancel(); });
  // Awaited before the gate opens, so the cancel is seen while the run is still held.
  EXPECT_TRUE(Eventually([&] { return log.Contains("Cancelling the step runner..."); }, 30s));
  gate.Open();
  EXPECT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(cancel.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(prepare.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(prepare.get(), nullptr);
}

}  // namespace vtest
