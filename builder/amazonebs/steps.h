// The builder's seven steps and the instance-state wait they share.
//
// Requests whose answer names a resource to clean up (key pair, group,
// launch, image) go through the plain client and are never cut off, so the
// clean-ups know what exists. Queries and the stop go through the client
// that Cancel aborts, so every wait ends within a moment of a cancel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/socket.h"
#include "builder/amazonebs/builder.h"
#include "builder/amazonebs/state_keys.h"
#include "builder/common/provision.h"
#include "builder/common/ssh_wait.h"
#include "builder/common/step_bag.h"
#include "ec2/client.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace amazonebs {

inline std::shared_ptr<const config> BagConfig(const stagerun::Bag& state) { return common::BagConfig<config>(state); }
inline std::shared_ptr<ec2::EC2> BagEC2(const stagerun::Bag& state) { return common::BagValue(state, kEC2); }
// The client whose requests the run's Cancel cuts off (the plain one when
// the bag has none).
std::shared_ptr<ec2::EC2> BagEC2Abortable(const stagerun::Bag& state);
using common::BagValue;

// The Ui, and the failure form: stored under "error", shown through Error,
// halt.
using common::BagUi;
using common::Fail;

// "vardex " and 32 lower-case hexadecimal digits of 16 random bytes with
// the version-4 bits (13th digit 4, 17th digit 2).
vardex::Result<std::string> TemporaryName();

// The error of a wait that the run's cancellation ended.
class WaitCancelled : public vardex::ErrorValue {
 public:
  std::string Error() const override { return "wait cancelled"; }
};
// A wait or a request that ended because the run was cancelled.
bool IsInterrupted(const vardex::Error& err);

struct WaitOptions {
  std::chrono::milliseconds pause{2000};
  std::chrono::milliseconds limit{10 * 60 * 1000};
  // The run whose cancellation ends the wait; null: the wait runs on after
  // a cancel.
  stagerun::Bag cancelledWith;
};

// Queries the instance until its state is target, pausing after every
// query; a state outside pending, a failed query, an answer without the
// instance, the time limit or the cancellation ends it with an error. The
// record is the last one seen, also with an error.
vardex::Result<ec2::Instance> waitForState(const ec2::EC2& conn, ec2::Instance instance,
                                           const std::vector<std::string>& pending, const std::string& target,
                                           const WaitOptions& options);

class stepKeyPair : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::string keyName_;
  // A creation whose answer was lost: the pair may exist under this name.
  std::string unknownName_;
};

class stepSecurityGroup : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::string groupId_;
  std::string unknownName_;
};

class stepRunSourceInstance : public stagerun::Step {
 public:
  explicit stepRunSourceInstance(Timing timing = {}) : timing_(timing) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  Timing timing_;
  std::optional<ec2::Instance> instance_;
  // The client token of a launch that was sent but gave no instance: its
  // instances, if any, are found by it.
  std::string unknownToken_;
};

class stepConnectSSH : public stagerun::Step {
 public:
  using DialFn = std::function<vardex::Result<base::Socket>(const std::string& host, uint16_t port)>;
  explicit stepConnectSSH(Timing timing = {}, DialFn dial = {});
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  Timing timing_;
  DialFn dial_;
  common::SSHConnector connector_;
};

using common::stepProvision;

class stepStopInstance : public stagerun::Step {
 public:
  explicit stepStopInstance(Timing timing = {}) : timing_(timing) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}

 private:
  Timing timing_;
};

class stepCreateAMI : public stagerun::Step {
 public:
  explicit stepCreateAMI(Timing timing = {}) : timing_(timing) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  // The image stays: it is the build's result. Only an image whose creation
  // answer was lost (so the build cannot report it) is removed by its name.
  void Cleanup(const stagerun::Bag& state) override;

 private:
  Timing timing_;
  std::string unknownName_;
};

}  // namespace amazonebs
