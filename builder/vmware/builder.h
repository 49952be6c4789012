// The VMware builder: an installation ISO turned into a VMware Fusion
// machine in an output directory, in eleven steps driven through vmrun and
// vmware-vdiskmanager, with the boot command typed over VNC.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/common/machine_run.h"
#include "builder/vmware/driver.h"
#include "confbind/confbind.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace vmware {

// Declares what a build is set up with and what it yields. Prepare decodes a template into config
// through the keys listed in Describe, then prepared checks it and steps supplies the sequence
// that a run works through. The base class template ties config, Seams, Driver and Artifact
// together, and the factory in Seams decides which Driver a build talks to.
inline constexpr const char* kBuilderId = "lanternix.vmware";

// What Prepare puts in place of a setting the template leaves out (zero or
// empty).
inline constexpr const char* kDefaultDiskName = "disk";
// Zero counts as left out, so a template that writes 0 gets 40000 as well.
inline constexpr confbind::Uint kDefaultDiskSize = 40000;  // MB
inline constexpr const char* kDefaultGuestOSType = "other";
inline constexpr const char* kDefaultVMName = "vardex";
// The minimum must stay below the maximum: Prepare refuses a pair such as 9000 and 9000. The VNC
// pair follows the same rule.
inline constexpr confbind::Uint kDefaultHTTPPortMin = 8000;
inline constexpr confbind::Uint kDefaultHTTPPortMax = 9000;
inline constexpr confbind::Uint kDefaultVNCPortMin = 5900;
inline constexpr confbind::Uint kDefaultVNCPortMax = 6000;
inline constexpr const char* kDefaultOutputDir = "vmware";
inline constexpr confbind::Uint kDefaultSSHPort = 22;
// Kept as text because it takes the same parsing as a template's value: "5m" becomes 300 seconds.
inline constexpr const char* kDefaultShutdownTimeout = "5m";
inline constexpr const char* kDefaultSSHWaitTimeout = "20m";

struct config {
  std::string DiskName;
  confbind::Uint DiskSize = 0;
  std::string GuestOSType;
  std::string ISOMD5;
  std::string ISOUrl;
  std::string VMName;
  std::string OutputDir;
  std::string HTTPDir;
  confbind::Uint HTTPPortMin = 0;
  confbind::Uint HTTPPortMax = 0;
  std::vector<std::string> BootCommand;
  confbind::Duration BootWait;
  std::string ShutdownCommand;
  confbind::Duration ShutdownTimeout;
  std::string SSHUser;
  std::string SSHPassword;
  confbind::Uint SSHPort = 0;
  confbind::Duration SSHWaitTimeout;
  std::map<std::string, std::string> VMXData;
  bool HasVMXData = false;  // "vmx_data" was given, even empty
  confbind::Uint VNCPortMin = 0;
  confbind::Uint VNCPortMax = 0;
  bool VardexDebug = false;
  // The durations as the template writes them. Prepare parses each into the Duration member of the
  // same name; a boot_wait left out gives zero, as it has no default.
  std::string RawBootWait;
  std::string RawShutdownTimeout;
  std::string RawSSHWaitTimeout;

  void Describe(confbind::Fields& f) {
    f.Field("vmdk_name", DiskName);
    f.Field("disk_size", DiskSize);
    f.Field("guest_os_type", GuestOSType);
    f.Field("iso_md5", ISOMD5);
    f.Field("iso_url", ISOUrl);
    f.Field("vm_name", VMName);
    f.Field("output_directory", OutputDir);
    f.Field("http_directory", HTTPDir);
    f.Field("http_port_min", HTTPPortMin);
    f.Field("http_port_max", HTTPPortMax);
    f.Field("boot_command", BootCommand);
    // The Duration members are bound under their own names too, but a value given that way does
    // not last, since Prepare overwrites it from the text setting.
    f.Field("BootWait", BootWait);
    f.Field("shutdown_command", ShutdownCommand);
    f.Field("ShutdownTimeout", ShutdownTimeout);
    f.Field("ssh_username", SSHUser);
    f.Field("ssh_password", SSHPassword);
    f.Field("ssh_port", SSHPort);
    f.Field("SSHWaitTimeout", SSHWaitTimeout);
    f.Field("vmx_data", VMXData);
    f.Field("vnc_port_min", VNCPortMin);
    f.Field("vnc_port_max", VNCPortMax);
    f.Field("vardex_debug", VardexDebug);
    f.Field("boot_wait", RawBootWait);
    f.Field("shutdown_timeout", RawShutdownTimeout);
    f.Field("ssh_wait_timeout", RawSSHWaitTimeout);
  }
};

class Artifact : public common::MachineArtifact {
 public:
  Artifact(std::string dir, std::vector<std::string> files)
      : MachineArtifact(kBuilderId, std::move(dir), std::move(files)) {}
};

// Tests replace how the driver is made.
using DriverFactory = std::function<std::shared_ptr<Driver>()>;
struct Seams {
  DriverFactory newDriver;
};

class Builder : public common::MachineBuilder<config, Seams, Driver, Artifact> {
 public:
  Builder();
  explicit Builder(DriverFactory factory);

 protected:
  // REQUIRES(turns_) is a thread-safety annotation: the caller must already hold turns_.
  vardex::Error prepared(config& c, const std::vector<vardex::Value>& raws) override REQUIRES(turns_);
  std::vector<std::shared_ptr<stagerun::Step>> steps() const override;
};

// The application bundle: VARDEX_FUSION_APP_PATH when set, else Fusion's
// usual place.
std::string FusionAppPath();

}  // namespace vmware
