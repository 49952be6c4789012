// The VMware builder's readers: a VMX file (read, written back and read
// again, which must give the same data) and a DHCP lease file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "builder/vmware/driver.h"
#include "builder/vmware/vmx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto vmx = vmware::ParseVMX(text);
  if (vmware::ParseVMX(vmware::EncodeVMX(vmx)) != vmx) __builtin_trap();
  (void)vmware::BestLease(text, "00:0c:29:aa:bb:cc");
  (void)vmware::BestLease(text, "");
  return 0;
}
