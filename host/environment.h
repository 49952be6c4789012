// The host's vardex.Environment: component lookups start the plugin that
// serves the type (absent, with no error, when no executable serves it), the
// terminal Ui, the cache, and Cli, which runs a command plugin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/plugin_config.h"
#include "host/terminal_ui.h"
#include "vardex/core.h"
#include "vardex/plugin/launcher.h"

namespace host {

struct HostSettings {
  PluginConfig plugins;
  int min_port = 10000;
  int max_port = 25000;
  int usage_fd = 1;  // where the host's own messages go
};

class Environment : public vardex::Environment, public std::enable_shared_from_this<Environment> {
 public:
  Environment(HostSettings settings, std::shared_ptr<TerminalUi> ui, std::shared_ptr<vardex::Cache> cache)
      : settings_(std::move(settings)), ui_(std::move(ui)), cache_(std::move(cache)) {}

  vardex::Result<std::shared_ptr<vardex::Builder>> Builder(const std::string& name) override;
  std::shared_ptr<vardex::Cache> Cache() override { return cache_; }
  // Runs the command named by args[0] with the rest. Without one, or with an
  // unknown one or one whose program is missing, writes the usage (after
  // what was wrong) and returns 1; "-h", "--help" and "help" write it and
  // return 0.
  vardex::Result<int> Cli(const std::vector<std::string>& args) override;
  vardex::Result<std::shared_ptr<vardex::Hook>> Hook(const std::string& name) override;
  vardex::Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string& name) override;
  vardex::Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string& name) override;
  std::shared_ptr<vardex::Ui> Ui() override { return ui_; }

  // Passes an interrupt on to every running command plugin (the terminal
  // sends one to the whole process group, but a signal may reach the host
  // alone) and makes a waiting question give up.
  void Interrupt();

  // The usage text, with the commands and their synopses; found_any tells
  // whether any command's program was there.
  std::string Usage(bool* found_any = nullptr);

 private:
  std::shared_ptr<vardex::plugin::Client> Launch(Kind kind, const std::string& type);

  HostSettings settings_;
  std::shared_ptr<TerminalUi> ui_;
  std::shared_ptr<vardex::Cache> cache_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<vardex::plugin::Client>> commands_ GUARDED_BY(mu_);  // running command plugins
};

}  // namespace host
