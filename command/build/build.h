// The build command: parses the template, prepares the selected builds, runs
// them in parallel (one after another in debug mode), cancels them on an
// interrupt and reports artifacts and errors.
#pragma once

#include "vardex/core.h"

namespace build {

class Command : public vardex::Command {
 public:
  std::string Help() override;
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override;
  std::string Synopsis() override;
};

}  // namespace build
