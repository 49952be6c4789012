// Which executable serves which component type. The built-in types are the
// plugin executables beside the host binary; the JSON file named by
// VARDEX_CONFIG adds types or replaces them:
//
//   {"builders": {"mytype": "/path/to/exe"},
//    "provisioners": {...}, "post-processors": {...}, "hooks": {...},
//    "commands": {"name": ["/path/to/exe", "arg", ...]}}
//
// A value is a program path, or a list of the path and its arguments; a
// relative path is taken from the directory of the file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace host {

struct PluginCommand {
  std::string path;
  std::vector<std::string> args;
};

enum class Kind { kBuilder, kCommand, kHook, kPostProcessor, kProvisioner };

class PluginConfig {
 public:
  // The built-in types, served by the executables in bin_dir.
  static PluginConfig Defaults(const std::string& bin_dir);
  // Adds the entries of a configuration file over the present ones.
  vardex::Error Load(const std::string& file);
  // As Load, with the file's text given: file names it in errors, and its
  // directory is the base of relative paths.
  vardex::Error LoadText(const std::string& file, const std::string& text);

  // The executable for a type; nullopt when none is configured.
  std::optional<PluginCommand> Find(Kind kind, const std::string& type) const;
  // The command names, sorted.
  std::vector<std::string> Commands() const;

 private:
  std::map<Kind, std::map<std::string, PluginCommand>> types_;
};

// The directory of the running executable.
std::string ExecutableDir();

}  // namespace host
