// What the build and validate commands share: reading and parsing the
// template file, and component lookups through the host's Environment.
#pragma once

#include <memory>
#include <string>

#include "vardex/core.h"
#include "vardex/template.h"

namespace command {

// Logs, reads and parses the template; a failure has been shown on the
// Environment's Ui when the error is returned.
vardex::Result<std::shared_ptr<vardex::Template>> ReadAndParseTemplate(vardex::Environment& env,
                                                                       const std::string& path);

// Builder, Hook, PostProcessor and Provisioner lookups that call the
// Environment; Command stays empty.
vardex::ComponentFinder EnvironmentFinder(std::shared_ptr<vardex::Environment> env);

}  // namespace command
