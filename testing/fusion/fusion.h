// Test helpers around the stand-in Fusion tools of this directory: vmrun
// and vmware-vdiskmanager in a stand-in application bundle, ifconfig, and
// the stand-in guest that vmrun starts (a real Xvnc, then the sshd fixture).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/util/standin_tools.h"

namespace vtest {

// One stand-in state directory and lease directory, with the stand-in
// ifconfig first on this process's PATH and the variables the tools read
// set while the object lives. The destructor powers off every machine
// still running and removes the state. Calls() holds the tool's name, then
// its arguments; FailOn takes "TOOL [WORD...]".
class FusionStandIn : public StandInTools {
 public:
  FusionStandIn();
  ~FusionStandIn();

  std::string AppPath() const;
  std::string LeaseDir() const { return Dir() + "/leases"; }
  // The variables a plugin process needs to use the stand-ins.
  std::vector<std::string> Environment() const;
  // The port the guest's sshd listens on once it has booted.
  void SetGuestSSHPort(uint16_t port) const;

  // The key events every machine's Xvnc received, in order (keysym, down).
  std::vector<std::pair<uint32_t, bool>> KeyEvents() const;
  // VMX paths of the machines whose guest still runs.
  std::vector<std::string> Running() const;
  // Powers off every machine still running; true when one was.
  bool StopAll() const;
};

}  // namespace vtest
