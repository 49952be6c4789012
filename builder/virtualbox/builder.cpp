#include "builder/virtualbox/builder.h"

#include "base/log.h"
#include "builder/common/config_checks.h"
#include "builder/common/iso_config.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"

namespace virtualbox {

Builder::Builder() : Builder([] { return NewDriver(); }) {}

Builder::Builder(DriverFactory factory) : MachineBuilder(Seams{std::move(factory)}) {}

vardex::Error Builder::prepared(config& c, const std::vector<vardex::Value>&) {
  // The password reaches commands and log lines only masked.
  if (!c.SSHPassword.empty()) base::RegisterSecret(c.SSHPassword);

  if (c.DiskSize == 0) c.DiskSize = kDefaultDiskSize;
  if (c.GuestAdditionsPath.empty()) c.GuestAdditionsPath = kDefaultGuestAdditionsPath;
  if (c.GuestOSType.empty()) c.GuestOSType = kDefaultGuestOSType;
  if (c.HTTPPortMin == 0) c.HTTPPortMin = kDefaultHTTPPortMin;
  if (c.HTTPPortMax == 0) c.HTTPPortMax = kDefaultHTTPPortMax;
  if (c.OutputDir.empty()) c.OutputDir = kDefaultOutputDir;
  if (c.RawShutdownTimeout.empty()) c.RawShutdownTimeout = kDefaultShutdownTimeout;
  if (c.SSHHostPortMin == 0) c.SSHHostPortMin = kDefaultSSHHostPortMin;
  if (c.SSHHostPortMax == 0) c.SSHHostPortMax = kDefaultSSHHostPortMax;
  if (c.SSHPort == 0) c.SSHPort = kDefaultSSHPort;
  if (c.RawSSHWaitTimeout.empty()) c.RawSSHWaitTimeout = kDefaultSSHWaitTimeout;
  if (c.VBoxVersionFile.empty()) c.VBoxVersionFile = kDefaultVBoxVersionFile;
  if (c.VMName.empty()) c.VMName = kDefaultVMName;

  std::vector<vardex::Error> errs;
  common::CheckISOBasics(c.HTTPPortMin, c.HTTPPortMax, c.ISOMD5, c.ISOUrl, c.OutputDir, errs);
  if (!c.RawBootWait.empty()) common::ParseDurationSetting(c.RawBootWait, "boot_wait", c.BootWait, errs);
  common::ParseDurationSetting(c.RawShutdownTimeout, "shutdown_timeout", c.ShutdownTimeout, errs);
  common::CheckPortRange(c.SSHHostPortMin, c.SSHHostPortMax, "ssh_host_port_min", "ssh_host_port_max", errs);
  if (c.SSHUser.empty()) errs.push_back(vardex::MakeError("An ssh_username must be specified."));
  common::ParseDurationSetting(c.RawSSHWaitTimeout, "ssh_wait_timeout", c.SSHWaitTimeout, errs);
  // The disk and the export are named after it, in the output directory.
  common::CheckPlainFileName(c.VMName, "vm_name", errs);

  auto [driver, derr] = seams_.newDriver();
  if (derr)
    errs.push_back(vardex::Errorf("Failed creating VirtualBox driver: {}", derr->Error()));
  else
    driver_ = driver;

  return common::Problems(std::move(errs));
}

std::vector<std::shared_ptr<stagerun::Step>> Builder::steps() const {
  return {
      std::make_shared<stepDownloadGuestAdditions>(),
      std::make_shared<stepDownloadISO>(),
      std::make_shared<stepPrepareOutputDir>(),
      std::make_shared<stepHTTPServer>(),
      std::make_shared<stepSuppressMessages>(),
      std::make_shared<stepCreateVM>(),
      std::make_shared<stepCreateDisk>(),
      std::make_shared<stepAttachISO>(),
      std::make_shared<stepForwardSSH>(),
      std::make_shared<stepVBoxManage>(),
      std::make_shared<stepRun>(),
      std::make_shared<stepTypeBootCommand>(),
      std::make_shared<stepWaitForSSH>(),
      std::make_shared<stepUploadVersion>(),
      std::make_shared<stepUploadGuestAdditions>(),
      std::make_shared<stepProvision>(),
      std::make_shared<stepShutdown>(),
      std::make_shared<stepExport>(),
  };
}

}  // namespace virtualbox
