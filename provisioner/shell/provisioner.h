// The shell provisioner: uploads inline commands or script files to one
// path on the machine and runs each with the execute-command template,
// showing its output line by line.
#pragma once

#include <string>
#include <vector>

#include "confbind/confbind.h"
#include "vardex/core.h"
#include "vardex/turns.h"

namespace shell {

struct config {
  std::vector<std::string> Inline;
  std::string Script;
  std::vector<std::string> Scripts;
  std::vector<std::string> Vars;
  std::string RemotePath;
  std::string ExecuteCommand;

  void Describe(confbind::Fields& f) {
    f.Field("Inline", Inline);
    f.Field("Script", Script);
    f.Field("Scripts", Scripts);
    f.Field("environment_vars", Vars);
    f.Field("remote_path", RemotePath);
    f.Field("execute_command", ExecuteCommand);
  }
};

class Provisioner : public vardex::Provisioner {
 public:
  vardex::Error Prepare(const std::vector<vardex::Value>& raws) override;
  vardex::Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override;

  const config& Config() const { return config_; }

 private:
  vardex::Error RunScript(const std::string& path, vardex::Ui& ui, vardex::Communicator& comm);

  config config_;
  vardex::Turns turns_;  // Prepare and Provision one at a time
};

}  // namespace shell
