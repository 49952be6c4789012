// A boot command as both typists read it: the VMware builder's key events
// and the VirtualBox builder's scancodes. A registered secret makes the
// typists hide the keys that type it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/log.h"
#include "builder/virtualbox/steps.h"
#include "builder/vmware/steps.h"
#include "fuzz/fuzz_util.h"

namespace {

bool Scancode(const std::string& code) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return code == "wait" || (code.size() == 2 && hex(code[0]) && hex(code[1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  static bool registered = [] {
    base::RegisterSecret("hunter22");
    return true;
  }();
  (void)registered;
  std::string text(reinterpret_cast<const char*>(data), size);

  // Every key goes down and up again, in that order.
  std::map<uint32_t, int> held;
  vmware::vncSendString(
      [&](uint32_t keysym, bool down) {
        int& n = held[keysym];
        n += down ? 1 : -1;
        if (n < 0 || n > 1) __builtin_trap();
      },
      text, [] {});
  for (const auto& [keysym, n] : held)
    if (n != 0) __builtin_trap();

  std::vector<bool> secret;
  auto codes = virtualbox::scancodes(text, &secret);
  if (secret.size() != codes.size()) __builtin_trap();
  for (const auto& code : codes)
    if (!Scancode(code)) __builtin_trap();
  return 0;
}
