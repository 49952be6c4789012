// What the builders read from their tools: ifconfig's output,
// VBoxManage's version and machine state, and the guest additions'
// checksum list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "builder/virtualbox/driver.h"
#include "builder/virtualbox/steps.h"
#include "builder/vmware/driver.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::string out(reinterpret_cast<const char*>(data), size);
  auto [ip, ierr] = vmware::IfconfigAddress(out);
  if (!ierr && (ip.empty() || out.find(ip) == std::string::npos)) __builtin_trap();

  auto [version, verr] = virtualbox::ParseVersion(out);
  if (!verr && (version.empty() || !out.starts_with(version) ||
                version.find_first_not_of("0123456789.") != std::string::npos))
    __builtin_trap();
  (void)virtualbox::MachineReadableRunning(out);

  std::string sum = virtualbox::guestAdditionsChecksum(out, "VBoxGuestAdditions_4.2.0.iso");
  if (!sum.empty() && out.find(sum) == std::string::npos) __builtin_trap();
  return 0;
}
