#include "builder/vmware/builder.h"

#include <cstdlib>

#include "base/log.h"
#include "builder/common/config_checks.h"
#include "builder/common/iso_config.h"
#include "builder/vmware/steps.h"
#include "text/strings.h"
#include "text/url.h"

namespace vmware {
namespace {

// A VMX value is written between double quotes on a line of its own: a
// quote or a control character (a line feed above all) would end it and
// start keys of the template's author's choosing.
bool VMXSafe(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  return true;
}

void CheckVMXValue(std::string_view text, std::string_view key, std::vector<vardex::Error>& errs) {
  if (!VMXSafe(text)) errs.push_back(vardex::Errorf("{} must not contain a double quote or control character", key));
}

// Every template value that the VMX file carries: names, the ISO's path
// and the vmx_data keys and values.
void CheckVMXValues(const config& c, std::vector<vardex::Error>& errs) {
  CheckVMXValue(c.VMName, "vm_name", errs);
  CheckVMXValue(c.DiskName, "vmdk_name", errs);
  CheckVMXValue(c.GuestOSType, "guest_os_type", errs);
  // A file URL is the ISO's path itself; a download lands in the cache.
  auto [url, url_err] = text::ParseUrl(c.ISOUrl);
  if (!url_err && (url.Scheme.empty() || url.Scheme == "file") && !VMXSafe(url.Path))
    errs.push_back(vardex::MakeError("iso_url must not name a path containing a double quote or control character"));
  for (const auto& [key, value] : c.VMXData) {
    if (!VMXSafe(key)) {
      errs.push_back(
          vardex::Errorf("vmx_data key {} must not contain a double quote or control character", text::Quote(key)));
    } else {
      CheckVMXValue(value, fmt::format("vmx_data value of {}", text::Quote(key)), errs);
    }
  }
}

}  // namespace

std::string FusionAppPath() {
  const char* path = std::getenv("VARDEX_FUSION_APP_PATH");
  return path && *path ? path : "/Applications/VMware Fusion.app";
}

Builder::Builder() : Builder([] { return std::make_shared<Fusion5Driver>(FusionAppPath()); }) {}

Builder::Builder(DriverFactory factory) : MachineBuilder(Seams{std::move(factory)}) {}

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
  common::CheckPlainFileName(c.VMName, "vm_name", errs);
  common::CheckPlainFileName(c.DiskName, "vmdk_name", errs);
  CheckVMXValues(c, errs);

  auto driver = seams_.newDriver();
  if (auto err = driver->Verify()) {
    errs.push_back(vardex::Errorf("Failed creating VMware driver: {}", err->Error()));
  } else {
    driver_ = driver;
  }

  return common::Problems(std::move(errs));
}

std::vector<std::shared_ptr<stagerun::Step>> Builder::steps() const {
  return {
      std::make_shared<stepDownloadISO>(), std::make_shared<stepPrepareOutputDir>(),
      std::make_shared<stepCreateDisk>(),  std::make_shared<stepCreateVMX>(),
      std::make_shared<stepHTTPServer>(),  std::make_shared<stepConfigureVNC>(),
      std::make_shared<stepRun>(),         std::make_shared<stepTypeBootCommand>(),
      std::make_shared<stepWaitForSSH>(),  std::make_shared<stepProvision>(),
      std::make_shared<stepShutdown>(),
  };
}

}  // namespace vmware
