// The Fusion driver (vmrun and vmware-vdiskmanager inside the application
// bundle) and the two address lookups: the guest's from the DHCP lease
// file, the host's on the virtual network device from ifconfig.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vmware {

class Driver {
 public:
  virtual ~Driver() = default;
  virtual vardex::Error CreateDisk(const std::string& output, const std::string& size) = 0;
  virtual vardex::Result<bool> IsRunning(const std::string& vmx_path) = 0;
  virtual vardex::Error Start(const std::string& vmx_path) = 0;
  virtual vardex::Error Stop(const std::string& vmx_path) = 0;
  virtual vardex::Error Verify() = 0;
};

class Fusion5Driver : public Driver {
 public:
  explicit Fusion5Driver(std::string app_path) : AppPath(std::move(app_path)) {}
  std::string AppPath;

  vardex::Error CreateDisk(const std::string& output, const std::string& size) override;
  vardex::Result<bool> IsRunning(const std::string& vmx_path) override;
  vardex::Error Start(const std::string& vmx_path) override;
  vardex::Error Stop(const std::string& vmx_path) override;
  vardex::Error Verify() override;

  std::string VdiskManagerPath() const;
  std::string VmrunPath() const;
};

struct ToolOutput {
  std::string out;
  std::string err;
};

// Runs a tool with its output captured, logging "Executing: %s %v" and the
// trimmed "stdout: %s" and "stderr: %s"; the error names a non-zero exit.
vardex::Result<ToolOutput> RunLogged(const std::string& path, const std::vector<std::string>& args);

class GuestIPFinder {
 public:
  virtual ~GuestIPFinder() = default;
  virtual vardex::Result<std::string> GuestIP() = 0;
};

// The directory of Fusion's DHCP lease files: VARDEX_FUSION_LEASE_DIR when
// set, else Fusion's usual place.
std::string LeaseDir();

class DHCPLeaseGuestLookup : public GuestIPFinder {
 public:
  DHCPLeaseGuestLookup(std::string device, std::string mac) : Device(std::move(device)), MACAddress(std::move(mac)) {}
  std::string Device;
  std::string MACAddress;
  // Empty without an error when no lease matches.
  vardex::Result<std::string> GuestIP() override;
};

// The address of the newest lease for mac in a lease file's text.
std::string BestLease(const std::string& leases, const std::string& mac);

class IfconfigIPFinder {
 public:
  explicit IfconfigIPFinder(std::string device) : Device(std::move(device)) {}
  std::string Device;
  vardex::Result<std::string> HostIP();
};

// The first IPv4 address of ifconfig output; an "inet6" entry is not one.
vardex::Result<std::string> IfconfigAddress(const std::string& output);

}  // namespace vmware
