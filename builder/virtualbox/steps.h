// The builder's steps and what they share through the state bag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/socket.h"
#include "builder/common/boot_keys.h"
#include "builder/common/iso_steps.h"
#include "builder/common/port_search.h"
#include "builder/common/provision.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/common/step_bag.h"
#include "builder/virtualbox/builder.h"
#include "builder/virtualbox/driver.h"
#include "builder/virtualbox/state_keys.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace virtualbox {

// Typed access to the bag entries every step uses.
inline std::shared_ptr<const config> BagConfig(const stagerun::Bag& state) { return common::BagConfig<config>(state); }
inline std::shared_ptr<Driver> BagDriver(const stagerun::Bag& state) { return common::BagValue(state, kDriver); }
using common::BagValue;
// The Ui, and the failure forms: Fail (stored, shown, halt) and Store
// (stored only, halt).
using common::BagUi;
using common::Fail;
using common::Store;

// The port search of the file server and the SSH forward (builder/common).
using common::ChoosePort;
using common::PortChoice;
using common::RandomBelow;

class stepPrepareOutputDir : public common::ConfigOutputDirStep<config> {};

class stepHTTPServer : public common::ConfigHTTPServerStep<config> {};

class stepSuppressMessages : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepCreateVM : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::string vmName_;
};

class stepCreateDisk : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepAttachISO : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::string diskPath_;
};

class stepForwardSSH : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepVBoxManage : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepRun : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::string vmName_;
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
  // Pause before each attempt and the longest a handshake may take.
  std::chrono::milliseconds AttemptPause{5000};
  std::chrono::milliseconds HandshakeTimeout{5000};

  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  common::SSHConnector connector_;
};

class stepUploadVersion : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepUploadGuestAdditions : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

using common::stepProvision;

class stepShutdown : public common::ConfigShutdownStep<config, Driver> {
 public:
  stepShutdown() : ConfigShutdownStep(kDriver, kVMName, "Halting the virtual machine...") {}
};

class stepExport : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepDownloadGuestAdditions : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag&) override {}
};

class stepDownloadISO : public stagerun::Step {
 public:
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  std::string isoCopyDir_;
};

// The scancodes that type text (two lower-case hex digits each; "wait" for
// a one-second pause). The keys of a registered secret are masked in the
// log lines; secret, when given, tells for each code whether it types one.
// Where text is the entry `entry` of a boot command, spans holds the
// secrets of the whole command.
std::vector<std::string> scancodes(const std::string& text, std::vector<bool>* secret = nullptr,
                                   const common::SecretSpans* spans = nullptr, size_t entry = 0);

// The checksum a checksum list (lines of "CHECKSUM NAME") gives for file:
// the first line of two fields whose name ends with file. Empty when none
// does. Logs each line's fields.
std::string guestAdditionsChecksum(const std::string& list, const std::string& file);

// The base of the VirtualBox download site: VARDEX_VIRTUALBOX_DOWNLOAD_URL
// when set, else the public site over HTTPS.
std::string DownloadBaseURL();

}  // namespace virtualbox
