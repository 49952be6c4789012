/*
 * Checks the order of runs, clean-ups, pauses and returning cancels by comparing one shared event
 * log with the expected list. Recording steps write to the log from the thread that called Run,
 * and cancelling threads add a line when their Cancel returns. The table tests join those threads
 * before they read the log, so the comparison does not depend on scheduling. The remaining tests
 * cover a cancel outside the step loop, the fatal second debug run, the pause texts and the
 * default step name.
 */
#include "stagerun/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What happened, in order, across the runner's and the test's threads.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Polls for about five seconds; the false on a timeout lets a cancellation that never shows fail
// the test instead of hanging it.
bool WaitFor(const stagerun::Bag& bag, stagerun::Key<bool> key) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!bag->Has(key)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

enum class Act { kContinue, kHalt, kCancel, kCancelAndHalt, kCancelTwice };

// Shared by the steps of one test. The runner pointer must be set before Run, as the cancelling
// threads call through it.
struct Harness {
  Events events;
  stagerun::Runner* runner = nullptr;
  std::vector<std::thread> cancellers;

  // Joins what a test has not joined itself; destroying a joinable std::thread would end the
  // process.
  ~Harness() {
    for (auto& t : cancellers) t.join();
  }
};

class RecordingStep : public stagerun::Step {
 public:
  RecordingStep(std::string name, Act act, Harness* h) : name_(std::move(name)), act_(act), h_(h) {}

  std::string Name() const override { return name_; }
  void Cleanup(const stagerun::Bag&) override { h_->events.Add("cleanup " + name_); }
  stagerun::StepAction Run(const stagerun::Bag& bag) override {
    h_->events.Add("run " + name_);
    if (act_ == Act::kCancel || act_ == Act::kCancelAndHalt || act_ == Act::kCancelTwice) {
      // The wait below ends with the first of two cancels. The second may register later or find
      // the run over, and its event still follows the clean-ups.
      int n = act_ == Act::kCancelTwice ? 2 : 1;
      for (int i = 0; i < n; ++i) {
        // Cancel needs its own thread, since it returns only after this step's clean-up. The
        // thread holds a plain pointer to the harness, which has to outlive it.
        h_->cancellers.emplace_back([h = h_] {
          h->runner->Cancel();
          h->events.Add("cancel returned");
        });
      }
      // The cancellation shows in the bag while this step still runs.
      if (WaitFor(bag, stagerun::kCancelled)) h_->events.Add("saw cancelled in " + name_);
    }
    return (act_ == Act::kHalt || act_ == Act::kCancelAndHalt) ? stagerun::StepHalt : stagerun::StepContinue;
  }

 private:
  std::string name_;
  Act act_;
  Harness* h_;
};

struct RunCase {
  std::string label;
  std::vector<Act> acts;  // steps A, B, C... in order
  std::vector<std::string> want;
  // Whether the bag holds kHalted afterwards; a step that is cancelled and also returns StepHalt
  // does not set it.
  bool halted;
  bool cancelled;
};
// ctest shows a parameter by its label, not by its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class StagerunBasicRunnerTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(StagerunBasicRunnerTable, RunsStepsAndCleansUpInReverse) {
  const RunCase& c = GetParam();
  Harness h;
  stagerun::BasicRunner runner;
  h.runner = &runner;
  // Names follow the index: 0 is A, 1 is B, 2 is C.
  for (size_t i = 0; i < c.acts.size(); ++i)
    runner.Steps.push_back(std::make_shared<RecordingStep>(std::string(1, char('A' + i)), c.acts[i], &h));
  auto bag = std::make_shared<stagerun::StateBag>();
  bag->Put("config", 1);
  runner.Run(bag);
  // Run releases the cancellers before it returns, but their events could still land after "run
  // returned"; joining first fixes the order.
  for (auto& t : h.cancellers) t.join();
  // The harness destructor joins whatever is left here, and joining a thread twice is an error.
  h.cancellers.clear();
  h.events.Add("run returned");

  EXPECT_EQ(h.events.Get(), c.want);
  EXPECT_EQ(bag->Has(stagerun::kHalted), c.halted);
  EXPECT_EQ(bag->Has(stagerun::kCancelled), c.cancelled);
  EXPECT_TRUE(bag->Has("config"));
}

// "cancel returned" may only come once the clean-ups are over.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagerunBasicRunnerTable,
    ::testing::Values(
        RunCase{"Empty", {}, {"run returned"}, false, false},
        RunCase{"AllContinue",
                {Act::kContinue, Act::kContinue, Act::kContinue},
                {"run A", "run B", "run C", "cleanup C", "cleanup B", "cleanup A", "run returned"},
                false,
                false},
        RunCase{"SecondHalts",
                {Act::kContinue, Act::kHalt, Act::kContinue},
                {"run A", "run B", "cleanup B", "cleanup A", "run returned"},
                true,
                false},
        RunCase{"CancelDuringSecond",
                {Act::kContinue, Act::kCancel, Act::kContinue},
                {"run A", "run B", "saw cancelled in B", "cleanup B", "cleanup A", "cancel returned", "run returned"},
                false,
                true},
        RunCase{"CancelDuringFirstStopsBeforeNext",
                {Act::kCancel, Act::kContinue},
                {"run A", "saw cancelled in A", "cleanup A", "cancel returned", "run returned"},
                false,
                true},
        RunCase{"CancelledStepThatHaltsIsNotHalted",
                {Act::kContinue, Act::kCancelAndHalt, Act::kContinue},
                {"run A", "run B", "saw cancelled in B", "cleanup B", "cleanup A", "cancel returned", "run returned"},
                false,
                true},
        RunCase{"TwoCancelsBothWaitForCleanups",
                {Act::kContinue, Act::kCancelTwice},
                {"run A", "run B", "saw cancelled in B", "cleanup B", "cleanup A", "cancel returned", "cancel returned",
                 "run returned"},
                false,
                true}),
    [](const auto& info) { return info.param.label; });

TEST(StagerunBasicRunner, CancelWithoutRunReturnsAtOnce) {
  stagerun::BasicRunner runner;
  auto start = std::chrono::steady_clock::now();
  // running_ is still false, so Cancel returns before it registers a promise.
  runner.Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The runner is still usable and the earlier Cancel does not leak into it.
  Harness h;
  h.runner = &runner;
  runner.Steps = {std::make_shared<RecordingStep>("A", Act::kContinue, &h)};
  auto bag = std::make_shared<stagerun::StateBag>();
  runner.Run(bag);
  EXPECT_FALSE(bag->Has(stagerun::kCancelled));
  EXPECT_EQ(h.events.Get(), (std::vector<std::string>{"run A", "cleanup A"}));
}

TEST(StagerunBasicRunner, CancelAfterLastStepStillMarksCancelled) {
  // The last step's clean-up cancels the run from another thread: the run
  // is still under way, so it counts as cancelled.
  struct LateCancel : stagerun::Step {
    stagerun::BasicRunner* runner;
    std::thread t;
    void Cleanup(const stagerun::Bag& bag) override {
      // Cleanup is called once, so t is empty here; assigning over a joinable thread would
      // terminate the process.
      t = std::thread([r = runner] { r->Cancel(); });
      // Keeps the run open until the watcher has written the key. The step loop is over by now, so
      // none of its checks can set it; without this wait Cancel might find the run ended and mark
      // nothing.
      WaitFor(bag, stagerun::kCancelled);
    }
    stagerun::StepAction Run(const stagerun::Bag&) override { return stagerun::StepContinue; }
  };
  stagerun::BasicRunner runner;
  auto step = std::make_shared<LateCancel>();
  step->runner = &runner;
  runner.Steps = {step};
  auto bag = std::make_shared<stagerun::StateBag>();
  runner.Run(bag);
  // Must come before step is destroyed, as it owns the thread.
  step->t.join();
  EXPECT_TRUE(bag->Has(stagerun::kCancelled));
}

struct DebugCase {
  std::string label;
  std::vector<Act> acts;
  std::vector<std::string> want;
};
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.label; }

class StagerunDebugRunnerTable : public ::testing::TestWithParam<DebugCase> {};

TEST_P(StagerunDebugRunnerTable, PausesAfterRunsAndBeforeCleanups) {
  const DebugCase& c = GetParam();
  Harness h;
  std::vector<std::shared_ptr<stagerun::Step>> steps;
  for (size_t i = 0; i < c.acts.size(); ++i)
    steps.push_back(std::make_shared<RecordingStep>(std::string(1, char('A' + i)), c.acts[i], &h));
  // Records pauses instead of reading from a terminal. The function is called on the thread that
  // called Run, so its events have a fixed place among those of the steps.
  stagerun::DebugRunner runner(steps, [&](stagerun::DebugLocation loc, const std::string& name, const stagerun::Bag&) {
    h.events.Add("pause " + stagerun::LocationText(loc) + " " + name);
  });
  h.runner = &runner;
  runner.Run(std::make_shared<stagerun::StateBag>());
  for (auto& t : h.cancellers) t.join();
  h.cancellers.clear();
  EXPECT_EQ(h.events.Get(), c.want);
}

// When B halts or is cancelled, its pausing step is never reached, so neither pause for B appears.
// A's pausing step did run, so A still pauses before its clean-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagerunDebugRunnerTable,
    ::testing::Values(DebugCase{"NoHalt",
                                {Act::kContinue, Act::kContinue, Act::kContinue},
                                {"run A", "pause after run of A", "run B", "pause after run of B", "run C",
                                 "pause after run of C", "pause before cleanup of C", "cleanup C",
                                 "pause before cleanup of B", "cleanup B", "pause before cleanup of A", "cleanup A"}},
                      DebugCase{"SecondHalts",
                                {Act::kContinue, Act::kHalt, Act::kContinue},
                                {"run A", "pause after run of A", "run B", "cleanup B", "pause before cleanup of A",
                                 "cleanup A"}},
                      DebugCase{"CancelledDuringSecond",
                                {Act::kContinue, Act::kCancel, Act::kContinue},
                                {"run A", "pause after run of A", "run B", "saw cancelled in B", "cleanup B",
                                 "pause before cleanup of A", "cleanup A", "cancel returned"}}),
    [](const auto& info) { return info.param.label; });

TEST(StagerunDebugRunner, SecondRunIsFatal) {
  // This style starts the test binary anew and repeats the test up to the death statement, which
  // suits code that starts threads, as Run does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  stagerun::DebugRunner runner;
  runner.PauseFn = [](stagerun::DebugLocation, const std::string&, const stagerun::Bag&) {};
  // With no steps there is nothing to pause for, yet the run leaves runner_ set.
  runner.Run(std::make_shared<stagerun::StateBag>());
  EXPECT_DEATH(runner.Run(std::make_shared<stagerun::StateBag>()), "already running");
}

TEST(StagerunDebugPause, TextsAndStreams) {
  EXPECT_EQ(stagerun::LocationText(stagerun::AfterRun), "after run of");
  EXPECT_EQ(stagerun::LocationText(stagerun::BeforeCleanup), "before cleanup of");
  // The enum's underlying type is fixed as unsigned, so 7 is a valid value that matches no case.
  EXPECT_EQ(stagerun::LocationText(static_cast<stagerun::DebugLocation>(7)), "at");

  std::istringstream in("whatever\nnext\n");
  std::ostringstream out;
  stagerun::DebugPauseOn(in, out, stagerun::AfterRun, "stepCreateVMX");
  EXPECT_EQ(out.str(), "Pausing after run of step 'stepCreateVMX'. Press any key to continue.\n");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "next");  // exactly one line was read

  // A closed input does not block or fail.
  std::istringstream empty("");
  std::ostringstream out2;
  // getline meets the end of input at once; the prompt is still written in full.
  stagerun::DebugPauseOn(empty, out2, static_cast<stagerun::DebugLocation>(9), "x");
  EXPECT_EQ(out2.str(), "Pausing at step 'x'. Press any key to continue.\n");
}

}  // namespace

namespace vmware {
struct stepCreateVMX : stagerun::Step {
  void Cleanup(const stagerun::Bag&) override {}
  stagerun::StepAction Run(const stagerun::Bag&) override { return stagerun::StepContinue; }
};
}  // namespace vmware

TEST(StagerunStep, DefaultNameIsTheUnqualifiedTypeName) {
  vmware::stepCreateVMX step;
  // The :: in vmware::stepCreateVMX starts at index 6, so the name is taken from index 8 on.
  EXPECT_EQ(step.Name(), "stepCreateVMX");
}
