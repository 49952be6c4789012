/*
 * Runs the debug pause against a fake Ui whose Ask can block until released or fail on demand. The
 * tests cover an answer, a cancel while the question is open, and an error from Ask. As Ask runs
 * on another thread, the fake guards its state with a mutex and lets a test wait for Ask to
 * finish.
 */
#include "builder/common/debug.h"

#include <gtest/gtest.h>

#include <memory>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "testing/util/util.h"

namespace {

using namespace std::chrono_literals;

// Ask blocks until Release, then answers (or fails).
class AskUi : public vardex::Ui {
 public:
  // With the defaults Ask blocks until Release and then answers "y"; block false lets it answer at
  // once, fail true makes it end in the error "boom".
  explicit AskUi(bool fail = false, bool block = true) : fail_(fail), block_(block) {}
  vardex::Result<std::string> Ask(const std::string& query) override {
    std::unique_lock<std::mutex> lock(mu_);
    queries_.push_back(query);
    cv_.wait(lock, [&] { return released_ || !block_; });
    // Set under the lock just before the return, so WaitReturned shows that Ask is done waiting,
    // not that its caller has handled the result.
    returned_ = true;
    cv_.notify_all();
    if (fail_) return {"", vardex::MakeError("boom")};
    return {"y", nullptr};
  }
  void Error(const std::string&) override {}
  void Message(const std::string&) override {}
  void Say(const std::string&) override {}

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitReturned() {
    std::unique_lock<std::mutex> lock(mu_);
    // The five seconds turn a hang into a false result.
    return cv_.wait_for(lock, 5s, [&] { return returned_; });
  }
  std::vector<std::string> Queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_, block_;
  bool released_ = false, returned_ = false;
  std::vector<std::string> queries_;
};

TEST(CommonStagerunDebugFn, ReturnsOnTheAnswer) {
  auto ui = std::make_shared<AskUi>(false, false);
  auto pause = common::StagerunDebugFn(ui);
  pause(stagerun::AfterRun, "stepCreateVMX", std::make_shared<stagerun::StateBag>());
  ASSERT_TRUE(ui->WaitReturned());
  EXPECT_EQ(ui->Queries(),
            std::vector<std::string>{"Pausing after run of step 'stepCreateVMX'. Press any key to continue."});
}

TEST(CommonStagerunDebugFn, GivesUpSoonAfterCancelLeavingTheQuestionOpen) {
  auto ui = std::make_shared<AskUi>();
  auto pause = common::StagerunDebugFn(ui);
  auto bag = std::make_shared<stagerun::StateBag>();
  std::thread canceller([bag] {
    std::this_thread::sleep_for(150ms);
    bag->Put(stagerun::kCancelled, true);
  });
  auto start = std::chrono::steady_clock::now();
  pause(stagerun::BeforeCleanup, "stepA", bag);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_GE(took, 150ms);
  // The 400 ms on top of the canceller's 150 ms leave room for one 100 ms poll and for slow
  // scheduling.
  EXPECT_LT(took, 150ms + 400ms);
  EXPECT_EQ(ui->Queries(),
            std::vector<std::string>{"Pausing before cleanup of step 'stepA'. Press any key to continue."});
  // The question is still open; answering it later harms nothing.
  ui->Release();
  EXPECT_TRUE(ui->WaitReturned());
}

TEST(CommonStagerunDebugFn, AskErrorIsLoggedAndEndsThePause) {
  auto log = std::make_unique<vtest::LogCapture>();
  auto ui = std::make_shared<AskUi>(true, false);
  // Location 5 gives the plain wording "at" in the message expected below.
  common::StagerunDebugFn(ui)(static_cast<stagerun::DebugLocation>(5), "s", std::make_shared<stagerun::StateBag>());
  ui->WaitReturned();
  // The error is logged before the slot is filled, and the pause returns only after that, so the
  // line can be read now.
  std::vector<std::string> lines = log->Lines();
  log.reset();
  EXPECT_EQ(ui->Queries(), std::vector<std::string>{"Pausing at step 's'. Press any key to continue."});
  bool found = false;
  for (const auto& l : lines) found |= l.find("Error asking for input: boom") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
