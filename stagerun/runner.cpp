/*
 * Runs steps one after another on the caller's thread, then cleans up in reverse order those that
 * ran, while other threads may cancel. Cancel registers a promise under mu_ and wakes the run's
 * watcher thread, which writes kCancelled to the bag; Run fulfils the promises once the clean-ups
 * are done. DebugRunner puts a pausing step after each real one and hands the list to a
 * BasicRunner, which handles halts and cancels for both.
 */
#include "stagerun/runner.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <typeinfo>

#include "base/mutex.h"
#include "base/thread.h"

namespace stagerun {

std::string TypeName(const Step& step) {
  const char* mangled = typeid(step).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // Drop the namespaces, but not inside template arguments.
  size_t cut = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // The last :: outside angle brackets wins: a::b<c::d> gives cut 3 and the name b<c::d>.
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
  }
  return cut == std::string::npos ? name : name.substr(cut);
}

std::string Step::Name() const { return TypeName(*this); }

BasicRunner::~BasicRunner() = default;

void BasicRunner::Run(const Bag& state) {
  std::shared_ptr<CancelCond> cond;
  {
    base::MutexLock lock(mu_);
    if (running_) base::Fatal("already running");
    cancel_chs_.clear();
    cancel_cond_ = std::make_shared<CancelCond>();
    cond = cancel_cond_;
    running_ = true;
  }

  // The watcher makes a cancellation visible in the bag while a step runs.
  std::thread watcher = base::StartThread([cond, state] {
    base::MutexLock lock(cond->mu_);
    cond->cv.Wait(lock, [&]() REQUIRES(cond->mu_) { return cond->cancel || cond->finish; });
    bool cancel = cond->cancel;
    lock.Unlock();
    // A finish does not hide a cancel: with both flags set the key is still written.
    if (cancel) state->Put(kCancelled, true);
  });

  auto cancel_requested = [this]() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return !cancel_chs_.empty();
  };

  std::vector<std::shared_ptr<Step>> ran;
  for (const auto& step : Steps) {
    if (cancel_requested()) {
      state->Put(kCancelled, true);
      break;
    }
    StepAction action = step->Run(state);
    ran.push_back(step);
    // A Cancel that registered during the step counts even before the
    // watcher got to write it.
    if (cancel_requested()) state->Put(kCancelled, true);
    // Tested before the halt, so a cancelled step that returns StepHalt leaves kHalted unset.
    if (state->Has(kCancelled)) break;
    if (action == StepHalt) {
      state->Put(kHalted, true);
      break;
    }
  }

  for (auto it = ran.rbegin(); it != ran.rend(); ++it) (*it)->Cleanup(state);

  // Held to the end: a Cancel either registered before this and is released below, or comes later
  // and finds running_ false. The join cannot deadlock on it, as the watcher never takes mu_.
  base::MutexLock lock(mu_);
  {
    base::MutexLock cond_lock(cond->mu_);
    cond->finish = true;
  }
  cond->cv.NotifyAll();
  watcher.join();
  for (auto& done : cancel_chs_) done.set_value();
  cancel_chs_.clear();
  running_ = false;
}

void BasicRunner::Cancel() {
  std::future<void> done;
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
    cancel_chs_.emplace_back();
    done = cancel_chs_.back().get_future();
    {
      base::MutexLock cond_lock(cancel_cond_->mu_);
      cancel_cond_->cancel = true;
    }
    cancel_cond_->cv.NotifyAll();
  }
  // Waits without mu_, which Run needs in order to finish. Called from a step's own Run or
  // Cleanup, this would never return.
  done.wait();
}

std::string LocationText(DebugLocation location) {
  switch (location) {
    case AfterRun:
      return "after run of";
    case BeforeCleanup:
      return "before cleanup of";
  }
  return "at";
}

void DebugPauseOn(std::istream& in, std::ostream& out, DebugLocation location, const std::string& name) {
  out << "Pausing " << LocationText(location) << " step '" << name << "'. Press any key to continue.\n";
  out.flush();
  std::string line;
  std::getline(in, line);
  in.clear();
}

void DebugPauseDefault(DebugLocation location, const std::string& name, const Bag&) {
  DebugPauseOn(std::cin, std::cout, location, name);
}

namespace {

// Follows each real step: pauses after its run and before its clean-up.
class debugStepPause : public Step {
 public:
  debugStepPause(std::string step_name, DebugPauseFn pause)
      : StepName(std::move(step_name)), PauseFn(std::move(pause)) {}
  std::string StepName;
  DebugPauseFn PauseFn;

  void Cleanup(const Bag& state) override { PauseFn(BeforeCleanup, StepName, state); }
  StepAction Run(const Bag& state) override {
    PauseFn(AfterRun, StepName, state);
    return StepContinue;
  }
};

}  // namespace

void DebugRunner::Run(const Bag& state) {
  std::shared_ptr<BasicRunner> runner;
  {
    base::MutexLock lock(mu_);
    // runner_ is not reset after a run, so a second Run is fatal even when the first is over.
    if (runner_) base::Fatal("already running");
    runner_ = std::make_shared<BasicRunner>();
    runner = runner_;
  }
  DebugPauseFn pause = PauseFn ? PauseFn : DebugPauseFn(DebugPauseDefault);
  std::vector<std::shared_ptr<Step>> steps;
  steps.reserve(Steps.size() * 2);
  for (const auto& step : Steps) {
    steps.push_back(step);
    // Steps A, B become A, pause A, B, pause B. In reverse, the Cleanup of a pause precedes that
    // of its step; when B halts, pause B never runs and B gets no pause at all.
    steps.push_back(std::make_shared<debugStepPause>(step->Name(), pause));
  }
  runner->Steps = std::move(steps);
  // Runs without mu_, so that Cancel can reach the runner meanwhile.
  runner->Run(state);
}

void DebugRunner::Cancel() {
  base::MutexLock lock(mu_);
  if (runner_) runner_->Cancel();
}

}  // namespace stagerun
