// Ordered steps over a shared state bag: the runner stops at a halt or a
// cancellation and always cleans up the steps that ran, in reverse order.
#pragma once

#include <functional>
#include <future>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "stagerun/state_bag.h"

namespace stagerun {

// Anything but StepHalt continues the run.
using StepAction = unsigned;
inline constexpr StepAction StepContinue = 0;
inline constexpr StepAction StepHalt = 1;

class Step {
 public:
  virtual ~Step() = default;
  // Releases what Run acquired; called for every step whose Run was called.
  virtual void Cleanup(const Bag& state) = 0;
  virtual StepAction Run(const Bag& state) = 0;
  // The name shown in debug pauses: by default the type's name without its
  // namespace (stepCreateVMX).
  virtual std::string Name() const;
};

// The unqualified, demangled name of an object's dynamic type.
std::string TypeName(const Step& step);

class Runner {
 public:
  virtual ~Runner() = default;
  // Cancels the run under way; returns once its clean-ups are over.
  virtual void Cancel() = 0;
  virtual void Run(const Bag& state) = 0;
};

class BasicRunner : public Runner {
 public:
  BasicRunner() = default;
  explicit BasicRunner(std::vector<std::shared_ptr<Step>> steps) : Steps(std::move(steps)) {}
  ~BasicRunner() override;

  std::vector<std::shared_ptr<Step>> Steps;

  void Cancel() override;
  void Run(const Bag& state) override;

 private:
  // The watcher's wake-up; made anew for every run.
  struct CancelCond {
    base::Mutex mu_;
    base::CondVar cv;
    bool cancel GUARDED_BY(mu_) = false;
    bool finish GUARDED_BY(mu_) = false;
  };

  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::shared_ptr<CancelCond> cancel_cond_ GUARDED_BY(mu_);
  std::vector<std::promise<void>> cancel_chs_ GUARDED_BY(mu_);
};

enum DebugLocation : unsigned { AfterRun = 0, BeforeCleanup = 1 };

// "after run of", "before cleanup of", or "at" for any other value.
std::string LocationText(DebugLocation location);

// Returns when the user may go on.
using DebugPauseFn = std::function<void(DebugLocation location, const std::string& name, const Bag& state)>;

// The fallback pause on the process's standard input and output.
void DebugPauseDefault(DebugLocation location, const std::string& name, const Bag& state);
// The same pause on given streams.
void DebugPauseOn(std::istream& in, std::ostream& out, DebugLocation location, const std::string& name);

class DebugRunner : public Runner {
 public:
  DebugRunner() = default;
  DebugRunner(std::vector<std::shared_ptr<Step>> steps, DebugPauseFn pause)
      : Steps(std::move(steps)), PauseFn(std::move(pause)) {}

  std::vector<std::shared_ptr<Step>> Steps;
  DebugPauseFn PauseFn;  // empty: DebugPauseDefault

  void Cancel() override;
  void Run(const Bag& state) override;

 private:
  base::Mutex mu_;
  std::shared_ptr<BasicRunner> runner_ GUARDED_BY(mu_);
};

}  // namespace stagerun
