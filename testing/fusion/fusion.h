// Test helpers around the stand-in Fusion tools of this directory: vmrun
// and vmware-vdiskmanager in a stand-in application bundle, ifconfig, and
// the stand-in guest that vmrun starts (a real Xvnc, then the sshd fixture).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

// One stand-in state directory and lease directory, with the stand-in
// ifconfig first on this process's PATH and the variables the tools read
// set while the object lives. The destructor powers off every machine
// still running and removes the state.
class FusionStandIn {
 public:
  FusionStandIn();
  ~FusionStandIn();
  FusionStandIn(const FusionStandIn&) = delete;
  FusionStandIn& operator=(const FusionStandIn&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string AppPath() const;
  std::string LeaseDir() const { return dir_ + "/leases"; }
  // The variables a plugin process needs to use the stand-ins.
  std::vector<std::string> Environment() const;
  // The file a guest command creates to power the machine off.
  std::string HaltMarker() const;
  // The port the guest's sshd listens on once it has booted.
  void SetGuestSSHPort(uint16_t port) const;

  // Every call so far: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> Calls() const;
  // Makes calls fail: "TOOL [WORD...]".
  void FailOn(const std::string& rule) const;
  // The key events every machine's Xvnc received, in order (keysym, down).
  std::vector<std::pair<uint32_t, bool>> KeyEvents() const;
  // VMX paths of the machines whose guest still runs.
  std::vector<std::string> Running() const;
  // Powers off every machine still running; true when one was.
  bool StopAll() const;

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace vtest
