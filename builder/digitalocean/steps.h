// The seven steps of a DigitalOcean run, the droplet status wait they
// share, and the state-bag keys through which they talk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "builder/common/provision.h"
#include "builder/common/ssh_wait.h"
#include "builder/digitalocean/api.h"
#include "builder/digitalocean/builder.h"
#include "builder/digitalocean/state_keys.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace digitalocean {

// Status queries in a row that may fail before a wait gives up.
inline constexpr int kMaxFailedStatusQueries = 3;

// The temporary key's size: 2014 bits, as the platform's builds always used.
inline constexpr int kTemporaryKeyBits = 2014;

// How a status wait ended.
struct WaitOutcome {
  bool cancelled = false;  // the run was cancelled: halt without an error
  vardex::Error err;       // time-out or too many failed queries
};

// Polls the droplet until it reports the awaited status. Ends on success,
// at the configured state time-out, after kMaxFailedStatusQueries failed
// queries in a row, or within timings.CancelCheck of "cancelled" appearing
// in the bag; the poller has stopped when it returns.
WaitOutcome waitForDropletState(const std::string& awaited, uint64_t droplet_id,
                                const std::shared_ptr<DigitalOceanClient>& client, const config& cfg,
                                const stagerun::Bag& state, const Timings& timings);

// A new temporary RSA key: its PEM text (PKCS#1, "RSA PRIVATE KEY") and its
// authorized-keys line.
struct TemporaryKey {
  std::string private_pem;
  std::string authorized_key;
};
vardex::Result<TemporaryKey> MakeTemporaryKey(int bits = kTemporaryKeyBits);

// "vardex-" and 32 lower-case hexadecimal digits of random identifier bytes.
std::string TemporaryName();

class stepCreateSSHKey : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  uint64_t keyId_ = 0;
};

class stepCreateDroplet : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  uint64_t dropletId_ = 0;
};

class stepDropletInfo : public stagerun::Step {
 public:
  explicit stepDropletInfo(Timings timings = {}) : timings_(timings) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}

 private:
  Timings timings_;
};

class stepConnectSSH : public stagerun::Step {
 public:
  explicit stepConnectSSH(Timings timings = {}) : timings_(timings) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  Timings timings_;
  common::SSHConnector connector_;
};

using common::stepProvision;

class stepPowerOff : public stagerun::Step {
 public:
  explicit stepPowerOff(Timings timings = {}) : timings_(timings) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}

 private:
  Timings timings_;
};

class stepSnapshot : public stagerun::Step {
 public:
  explicit stepSnapshot(Timings timings = {}) : timings_(timings) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}

 private:
  Timings timings_;
};

}  // namespace digitalocean
