// The host's plugin configuration file over the built-in types: a file
// that is refused changes nothing, and every program it names is absolute.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/plugin_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto config = host::PluginConfig::Defaults("/opt/vardex/bin");
  const std::vector<std::string> before = config.Commands();
  auto err = config.LoadText("/etc/vardex/plugins.json", text);
  if (err) {
    if (config.Commands() != before || config.Find(host::Kind::kBuilder, "vmware")->path != "/opt/vardex/bin/vmware-builder")
      __builtin_trap();
    return 0;
  }
  for (const auto& name : config.Commands()) {
    auto cmd = config.Find(host::Kind::kCommand, name);
    if (!cmd || cmd->path.empty() || cmd->path[0] != '/') __builtin_trap();
  }
  return 0;
}
