/*
 * Keeps the table from component kind and type name to the program that serves it: Defaults fills
 * it, Load and LoadText lay a JSON file over it, Find and Commands read it. LoadText gathers the
 * entries in a map of its own and merges them once all have passed, so a failed load leaves the
 * table as it was. No lock guards the table, so loading must be over before other threads look
 * types up.
 */
#include "host/plugin_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/value.h"

namespace host {
namespace {

// These keys are the only top-level names LoadText accepts, so a new Kind needs an entry here
// before a file can configure it.
const std::map<std::string, Kind>& Sections() {
  static const std::map<std::string, Kind> sections = {
      {"builders", Kind::kBuilder},
      {"commands", Kind::kCommand},
      {"hooks", Kind::kHook},
      {"post-processors", Kind::kPostProcessor},
      {"provisioners", Kind::kProvisioner},
  };
  return sections;
}

}  // namespace

// Only joins strings and does not check that a program exists: with bin_dir "/opt/v", "shell" maps
// to "/opt/v/shell-provisioner" without arguments.
PluginConfig PluginConfig::Defaults(const std::string& bin_dir) {
  PluginConfig c;
  auto add = [&](Kind kind, const char* type, const char* exe) {
    c.types_[kind][type] = PluginCommand{bin_dir + "/" + exe, {}};
  };
  add(Kind::kBuilder, "vmware", "vmware-builder");
  add(Kind::kBuilder, "virtualbox", "virtualbox-builder");
  add(Kind::kBuilder, "amazon-ebs", "amazon-ebs-builder");
  add(Kind::kBuilder, "digitalocean", "digitalocean-builder");
  add(Kind::kProvisioner, "shell", "shell-provisioner");
  add(Kind::kPostProcessor, "drifter", "box-post-processor");
  add(Kind::kCommand, "build", "build-command");
  add(Kind::kCommand, "validate", "validate-command");
  return c;
}

vardex::Error PluginConfig::Load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return vardex::Errorf("cannot read {}: {}", file, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return LoadText(file, text.str());
}

vardex::Error PluginConfig::LoadText(const std::string& file, const std::string& text) {
  auto [root, err] = vardex::ParseValue(text);
  if (err) return vardex::Errorf("{}: {}", file, err->Error());
  if (!root.is_object()) return vardex::Errorf("{}: the configuration must be a JSON object", file);
  // Made absolute here, so the stored paths do not depend on the working directory later:
  // "conf/v.json" loaded in "/work" gives "/work/conf".
  std::filesystem::path base = std::filesystem::absolute(file).parent_path();
  std::map<Kind, std::map<std::string, PluginCommand>> added;
  for (auto it = root.begin(); it != root.end(); ++it) {
    auto section = Sections().find(it.key());
    if (section == Sections().end()) return vardex::Errorf("{}: unknown key '{}'", file, it.key());
    if (!it.value().is_object()) return vardex::Errorf("{}: '{}' must map type names to programs", file, it.key());
    for (auto entry = it.value().begin(); entry != it.value().end(); ++entry) {
      const vardex::Value& v = entry.value();
      std::vector<std::string> words;
      if (v.is_string()) {
        words.push_back(v.get<std::string>());
      } else if (v.is_array()) {
        for (const auto& w : v) {
          if (!w.is_string()) {
            // One item that is not a string empties the list, so ["x", 5] gets the same error as
            // an empty list or a number.
            words.clear();
            break;
          }
          words.push_back(w.get<std::string>());
        }
      }
      if (words.empty() || words[0].empty())
        return vardex::Errorf("{}: {} '{}' must be a program path or a list of the path and its arguments", file,
                              it.key(), entry.key());
      // With base "/work/conf", ["../bin/x", "-v"] is stored as "/work/bin/x" with the argument
      // "-v". A bare name is also joined to base, not searched for in PATH.
      std::filesystem::path program(words[0]);
      if (program.is_relative()) program = base / program;
      added[section->second][entry.key()] =
          PluginCommand{program.lexically_normal().string(), {words.begin() + 1, words.end()}};
    }
  }
  // An entry replaces the whole earlier command, arguments included; types the file does not name
  // stay.
  for (auto& [kind, entries] : added)
    for (auto& [type, cmd] : entries) types_[kind][type] = cmd;
  return nullptr;
}

std::optional<PluginCommand> PluginConfig::Find(Kind kind, const std::string& type) const {
  auto k = types_.find(kind);
  if (k == types_.end()) return std::nullopt;
  auto it = k->second.find(type);
  if (it == k->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PluginConfig::Commands() const {
  std::vector<std::string> names;
  auto k = types_.find(Kind::kCommand);
  if (k != types_.end())
    for (const auto& [name, cmd] : k->second) names.push_back(name);
  return names;
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link, Defaults builds paths such as "./shell-provisioner", which depend on the
  // working directory.
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace host
