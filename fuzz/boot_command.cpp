// A boot command as both typists read it: the VMware builder's key events
// and the VirtualBox builder's scancodes, its entries cut at each NUL byte.
// A registered secret makes the typists hide the keys that type it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "builder/common/boot_keys.h"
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
  // The entries of the command, cut at each NUL byte.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t nul; (nul = in.find('\0')) != std::string_view::npos; in.remove_prefix(nul + 1))
    entries.emplace_back(in.substr(0, nul));
  entries.emplace_back(in);
  const common::SecretSpans spans(entries);

  for (size_t i = 0; i < entries.size(); ++i) {
    // Every key goes down and up again, in that order.
    std::map<uint32_t, int> held;
    auto err = vmware::vncSendString(
        [&](uint32_t keysym, bool down) -> vardex::Error {
          int& n = held[keysym];
          n += down ? 1 : -1;
          if (n < 0 || n > 1) __builtin_trap();
          return nullptr;
        },
        entries[i], [] {}, &spans, i);
    if (err) __builtin_trap();
    for (const auto& [keysym, n] : held)
      if (n != 0) __builtin_trap();

    std::vector<bool> secret;
    auto codes = virtualbox::scancodes(entries[i], &secret, &spans, i);
    if (secret.size() != codes.size()) __builtin_trap();
    for (const auto& code : codes)
      if (!Scancode(code)) __builtin_trap();
  }
  return 0;
}
