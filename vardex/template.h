// The template: the user's JSON description of what to build, parsed into
// entries from which one build per builder entry is assembled.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "confbind/confbind.h"
#include "vardex/core.h"

namespace vardex {

// Entry records. rawConfig keeps the whole entry object: the component gets
// it as its configuration and ignores the keys it does not know.
struct rawBuilderConfig {
  std::string Name;
  std::string Type;
  Value rawConfig;
  void Describe(confbind::Fields& f) {
    f.Field("Name", Name);
    f.Field("Type", Type);
    f.Internal("rawConfig", rawConfig);
  }
};

struct rawPostProcessorConfig {
  std::string Type;
  bool KeepInputArtifact = false;
  Value rawConfig;
  void Describe(confbind::Fields& f) {
    f.Field("Type", Type);
    f.Field("keep_input_artifact", KeepInputArtifact);
    f.Internal("rawConfig", rawConfig);
  }
};

struct rawProvisionerConfig {
  std::string Type;
  // Build name to an extra configuration value for that build.
  std::map<std::string, Value> Override;
  Value rawConfig;
  void Describe(confbind::Fields& f) {
    f.Field("Type", Type);
    f.Field("Override", Override);
    f.Internal("rawConfig", rawConfig);
  }
};

class Template {
 public:
  std::map<std::string, rawBuilderConfig> Builders;
  // Event name to hook type names, in the order they run.
  std::map<std::string, std::vector<std::string>> Hooks;
  // One chain per element of "post-processors"; members run in order.
  std::vector<std::vector<rawPostProcessorConfig>> PostProcessors;
  std::vector<rawProvisionerConfig> Provisioners;

  // Every build name once, sorted.
  std::vector<std::string> BuildNames() const;

  // Assembles the named build, looking each component up by type. The
  // Builder lookup is always needed, the others when the template uses
  // them; a needed lookup that is missing is a fatal misuse.
  Result<std::shared_ptr<vardex::Build>> Build(const std::string& name, const ComponentFinder& components) const;
};

// Parses a template file. Text that is not JSON, or a known key holding the
// wrong form, gives that one error and no template; every other problem is
// collected into one MultiError (builders, then post-processors, then
// provisioners), returned with the template as far as it was filled, which
// callers must not use.
Result<std::shared_ptr<Template>> ParseTemplate(std::string_view data);

}  // namespace vardex
