// The VMware builder's steps and their typed access to the state bag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/socket.h"
#include "builder/common/boot_keys.h"
#include "builder/common/iso_steps.h"
#include "builder/common/provision.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/common/step_bag.h"
#include "builder/vmware/builder.h"
#include "builder/vmware/driver.h"
#include "builder/vmware/state_keys.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace vmware {

inline std::shared_ptr<const config> BagConfig(const stagerun::Bag& state) { return common::BagConfig<config>(state); }
inline std::shared_ptr<Driver> BagDriver(const stagerun::Bag& state) { return common::BagValue(state, kDriver); }
using common::BagValue;
// The Ui, and the failure forms: Fail (stored, shown, halt) and Store
// (stored only, halt).
using common::BagUi;
using common::Fail;
using common::Store;

class stepDownloadISO : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepPrepareOutputDir : public common::ConfigOutputDirStep<config> {};

class stepCreateDisk : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepCreateVMX : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepHTTPServer : public common::ConfigHTTPServerStep<config> {};

class stepConfigureVNC : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepRun : public stagerun::Step {
 public:
  // How long a start is given before a clean-up stops the machine.
  std::chrono::milliseconds CleanupGrace{5000};
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::chrono::steady_clock::time_point bootTime;
  std::string vmxPath;
};

class stepTypeBootCommand : public stagerun::Step {
 public:
  // Tests shorten the one-second pause of "<wait>".
  std::function<void()> Pause;
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepWaitForSSH : public stagerun::Step {
 public:
  // The pause before each attempt and the longest a TCP connection may take.
  std::chrono::milliseconds AttemptPause{5000};
  std::chrono::milliseconds DialTimeout{5000};

  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  common::SSHConnector connector_;
};

using common::stepProvision;

class stepShutdown : public common::ConfigShutdownStep<config, Driver> {
 public:
  stepShutdown() : ConfigShutdownStep(kDriver, kVMXPath, "") {}
};

// Types text as key events: special texts ("<enter>", "<return>", "<esc>",
// "<tab>") as their keys, "<wait>" as a one-second pause, every other
// character as its code point, with Shift around upper-case letters and
// the shifted punctuation. The typing stops at the first key event that
// fails and returns its error. Where text is the entry `entry` of a boot command, spans holds the
// secrets of the whole command.
using KeyEventFn = std::function<vardex::Error(uint32_t keysym, bool down)>;
vardex::Error vncSendString(const KeyEventFn& key, const std::string& text, const std::function<void()>& pause,
                            const common::SecretSpans* spans = nullptr, size_t entry = 0);

}  // namespace vmware
