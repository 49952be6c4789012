// The validate command: parses the template and prepares every build
// without running any.
#pragma once

#include "vardex/core.h"

namespace validate {

class Command : public vardex::Command {
 public:
  std::string Help() override;
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override;
  std::string Synopsis() override;
};

}  // namespace validate
