// The provider packagers: each fills a working directory (machine files, a
// Drifterfile, metadata.json) and packs it into the box.
#pragma once

#include <string>

#include "confbind/confbind.h"
#include "vardex/core.h"

namespace drifter {

// Settings shared by all three packagers. The aliases below name this one type, so a field added
// here appears in each provider's configuration.
struct PackagerConfig {
  std::string OutputPath;
  std::string DrifterfileTemplate;
  // Ties the user's configuration keys to the members; changing a string here changes the accepted
  // key.
  void Describe(confbind::Fields& f) {
    f.Field("output", OutputPath);
    f.Field("drifterfile_template", DrifterfileTemplate);
  }
};
using AWSBoxConfig = PackagerConfig;
using VBoxBoxConfig = PackagerConfig;
using VMwareBoxConfig = PackagerConfig;

// Used when DrifterfileTemplate is empty; each is a template to be executed, not finished
// Drifterfile text.
extern const char* const defaultAWSDrifterfile;
extern const char* const defaultVBoxDrifterfile;

// Configure decodes the raw settings into config, which PostProcess then reads. The artifact's id
// must list region:ami pairs, as no machine files are copied.
class AWSBoxPostProcessor : public vardex::PostProcessor {
 public:
  vardex::Error Configure(const vardex::Value& raw) override { return confbind::Decode(raw, &config); }
  vardex::Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                                std::shared_ptr<vardex::Artifact> artifact) override;
  AWSBoxConfig config;
};

class VBoxBoxPostProcessor : public vardex::PostProcessor {
 public:
  vardex::Error Configure(const vardex::Value& raw) override { return confbind::Decode(raw, &config); }
  vardex::Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                                std::shared_ptr<vardex::Artifact> artifact) override;
  // Static because it needs only the artifact, so it can be called without a configured
  // post-processor.
  static vardex::Result<std::string> findBaseMacAddress(vardex::Artifact& artifact);
  VBoxBoxConfig config;
};

// Copies the machine files and adds a generated Drifterfile only when a template is configured.
class VMwareBoxPostProcessor : public vardex::PostProcessor {
 public:
  vardex::Error Configure(const vardex::Value& raw) override { return confbind::Decode(raw, &config); }
  vardex::Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                                std::shared_ptr<vardex::Artifact> artifact) override;
  VMwareBoxConfig config;
};

}  // namespace drifter
