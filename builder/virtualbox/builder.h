// The VirtualBox builder: an installation ISO turned into an exported
// VirtualBox machine, in eighteen steps driven through VBoxManage.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder/common/machine_run.h"
#include "builder/virtualbox/driver.h"
#include "confbind/confbind.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace virtualbox {

inline constexpr const char* kBuilderId = "lanternix.virtualbox";

// What Prepare puts in place of a setting the template leaves out (zero or
// empty).
inline constexpr confbind::Uint kDefaultDiskSize = 40000;  // MB
inline constexpr const char* kDefaultGuestAdditionsPath = "VBoxGuestAdditions.iso";
inline constexpr const char* kDefaultGuestOSType = "Other";
inline constexpr confbind::Uint kDefaultHTTPPortMin = 8000;
inline constexpr confbind::Uint kDefaultHTTPPortMax = 9000;
inline constexpr const char* kDefaultOutputDir = "virtualbox";
inline constexpr const char* kDefaultShutdownTimeout = "5m";
inline constexpr confbind::Uint kDefaultSSHHostPortMin = 2222;
inline constexpr confbind::Uint kDefaultSSHHostPortMax = 4444;
inline constexpr confbind::Uint kDefaultSSHPort = 22;
inline constexpr const char* kDefaultSSHWaitTimeout = "20m";
inline constexpr const char* kDefaultVBoxVersionFile = ".vbox_version";
inline constexpr const char* kDefaultVMName = "vardex";

struct config {
  std::vector<std::string> BootCommand;
  confbind::Duration BootWait;
  confbind::Uint DiskSize = 0;
  std::string GuestAdditionsPath;
  std::string GuestOSType;
  std::string HTTPDir;
  confbind::Uint HTTPPortMin = 0;
  confbind::Uint HTTPPortMax = 0;
  std::string ISOMD5;
  std::string ISOUrl;
  std::string OutputDir;
  std::string ShutdownCommand;
  confbind::Duration ShutdownTimeout;
  confbind::Uint SSHHostPortMin = 0;
  confbind::Uint SSHHostPortMax = 0;
  std::string SSHPassword;
  confbind::Uint SSHPort = 0;
  std::string SSHUser;
  confbind::Duration SSHWaitTimeout;
  std::string VBoxVersionFile;
  std::vector<std::vector<std::string>> VBoxManage;
  std::string VMName;
  bool VardexDebug = false;
  std::string RawBootWait;
  std::string RawShutdownTimeout;
  std::string RawSSHWaitTimeout;

  void Describe(confbind::Fields& f) {
    f.Field("boot_command", BootCommand);
    f.Field("BootWait", BootWait);
    f.Field("disk_size", DiskSize);
    f.Field("guest_additions_path", GuestAdditionsPath);
    f.Field("guest_os_type", GuestOSType);
    f.Field("http_directory", HTTPDir);
    f.Field("http_port_min", HTTPPortMin);
    f.Field("http_port_max", HTTPPortMax);
    f.Field("iso_md5", ISOMD5);
    f.Field("iso_url", ISOUrl);
    f.Field("output_directory", OutputDir);
    f.Field("shutdown_command", ShutdownCommand);
    f.Field("ShutdownTimeout", ShutdownTimeout);
    f.Field("ssh_host_port_min", SSHHostPortMin);
    f.Field("ssh_host_port_max", SSHHostPortMax);
    f.Field("ssh_password", SSHPassword);
    f.Field("ssh_port", SSHPort);
    f.Field("ssh_username", SSHUser);
    f.Field("SSHWaitTimeout", SSHWaitTimeout);
    f.Field("virtualbox_version_file", VBoxVersionFile);
    f.Field("vboxmanage", VBoxManage);
    f.Field("vm_name", VMName);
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
using DriverFactory = std::function<vardex::Result<std::shared_ptr<Driver>>()>;
struct Seams {
  DriverFactory newDriver;
};

class Builder : public common::MachineBuilder<config, Seams, Driver, Artifact> {
 public:
  Builder();
  explicit Builder(DriverFactory factory);

 protected:
  vardex::Error prepared(config& c, const std::vector<vardex::Value>& raws) override REQUIRES(turns_);
  std::vector<std::shared_ptr<stagerun::Step>> steps() const override;
};

using common::ListFiles;

}  // namespace virtualbox
