#include "builder/vmware/builder.h"

#include <cstdlib>

#include "base/log.h"
#include "builder/common/config_checks.h"
#include "builder/common/iso_config.h"
#include "builder/vmware/steps.h"

namespace vmware {
namespace {

// A name that places its file in the output directory itself.
bool PlainFileName(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

}  // namespace

std::string FusionAppPath() {
  const char* path = std::getenv("VARDEX_FUSION_APP_PATH");
  return path && *path ? path : "/Applications/VMware Fusion.app";
}

Builder::Builder() : Builder([] { return std::make_shared<Fusion5Driver>(FusionAppPath()); }) {}

Builder::Builder(DriverFactory factory) : BuilderBase(Seams{std::move(factory)}) {}

vardex::Error Builder::prepared(config& c, const std::vector<vardex::Value>& raws) {
  // "vmx_data" counts as given even when empty; null takes it back.
  for (const auto& raw : raws) {
    if (!raw.is_object()) continue;
    if (const auto* v = confbind::detail::FindKey(raw, "vmx_data")) c.HasVMXData = !v->is_null();
  }
  // The password reaches log lines only masked.
  if (!c.SSHPassword.empty()) base::RegisterSecret(c.SSHPassword);

  if (c.DiskName.empty()) c.DiskName = kDefaultDiskName;
  if (c.DiskSize == 0) c.DiskSize = kDefaultDiskSize;
  if (c.GuestOSType.empty()) c.GuestOSType = kDefaultGuestOSType;
  if (c.VMName.empty()) c.VMName = kDefaultVMName;
  if (c.HTTPPortMin == 0) c.HTTPPortMin = kDefaultHTTPPortMin;
  if (c.HTTPPortMax == 0) c.HTTPPortMax = kDefaultHTTPPortMax;
  if (c.VNCPortMin == 0) c.VNCPortMin = kDefaultVNCPortMin;
  if (c.VNCPortMax == 0) c.VNCPortMax = kDefaultVNCPortMax;
  if (c.OutputDir.empty()) c.OutputDir = kDefaultOutputDir;
  if (c.SSHPort == 0) c.SSHPort = kDefaultSSHPort;

  std::vector<vardex::Error> errs;
  common::CheckISOBasics(c.HTTPPortMin, c.HTTPPortMax, c.ISOMD5, c.ISOUrl, c.OutputDir, errs);
  if (c.SSHUser.empty()) errs.push_back(vardex::MakeError("An ssh_username must be specified."));
  if (!c.RawBootWait.empty()) common::ParseDurationSetting(c.RawBootWait, "boot_wait", c.BootWait, errs);
  if (c.RawShutdownTimeout.empty()) c.RawShutdownTimeout = kDefaultShutdownTimeout;
  common::ParseDurationSetting(c.RawShutdownTimeout, "shutdown_timeout", c.ShutdownTimeout, errs);
  if (c.RawSSHWaitTimeout.empty()) c.RawSSHWaitTimeout = kDefaultSSHWaitTimeout;
  common::ParseDurationSetting(c.RawSSHWaitTimeout, "ssh_wait_timeout", c.SSHWaitTimeout, errs);
  common::CheckPortRange(c.VNCPortMin, c.VNCPortMax, "vnc_port_min", "vnc_port_max", errs);

  // The machine's files stay inside the output directory.
  if (!PlainFileName(c.VMName)) {
    errs.push_back(vardex::MakeError("vm_name must be a plain file name (no path separator, not . or ..)"));
  }
  if (!PlainFileName(c.DiskName)) {
    errs.push_back(vardex::MakeError("vmdk_name must be a plain file name (no path separator, not . or ..)"));
  }

  auto driver = seams_.newDriver();
  if (auto err = driver->Verify()) {
    errs.push_back(vardex::Errorf("Failed creating VMware driver: {}", err->Error()));
  } else {
    driver_ = driver;
  }

  return common::Problems(std::move(errs));
}

vardex::Result<std::shared_ptr<vardex::Artifact>> Builder::run(const config& c, const stagerun::Bag& state,
                                                               std::shared_ptr<vardex::Cache> cache) {
  state->Put(kCache, std::move(cache));
  state->Put(kDriver, driver_);
  // The port generator is seeded once per process (builder/common).
  std::vector<std::shared_ptr<stagerun::Step>> steps = {
      std::make_shared<stepDownloadISO>(), std::make_shared<stepPrepareOutputDir>(),
      std::make_shared<stepCreateDisk>(),  std::make_shared<stepCreateVMX>(),
      std::make_shared<stepHTTPServer>(),  std::make_shared<stepConfigureVNC>(),
      std::make_shared<stepRun>(),         std::make_shared<stepTypeBootCommand>(),
      std::make_shared<stepWaitForSSH>(),  std::make_shared<stepProvision>(),
      std::make_shared<stepShutdown>(),
  };

  runSteps(c, std::move(steps), state);
  return common::MachineResult<Artifact>(state, c.OutputDir);
}

}  // namespace vmware
