// The box post-processor: turns VMware, VirtualBox and Amazon EBS artifacts
// into drifter boxes, choosing the provider packager by builder identifier.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/value.h"
#include "confbind/confbind.h"
#include "vardex/core.h"
#include "vardex/turns.h"

namespace drifter {

inline constexpr const char* BuilderId = "lanternix.post-processor.drifter";
inline constexpr const char* kDefaultOutputPath = "vardex_{{.Provider}}.box";

// The box file a packager wrote.
class Artifact : public vardex::Artifact {
 public:
  Artifact(std::string path, std::string provider) : Path(std::move(path)), Provider(std::move(provider)) {}
  std::string Path;
  std::string Provider;

  std::string BuilderId() override { return drifter::BuilderId; }
  vardex::Error Destroy() override;
  std::vector<std::string> Files() override { return {Path}; }
  std::string Id() override { return ""; }
  std::string String() override;
};

struct Config {
  std::string OutputPath;
  void Describe(confbind::Fields& f) { f.Field("output", OutputPath); }
};

class PostProcessor : public vardex::PostProcessor {
 public:
  vardex::Error Configure(const vardex::Value& raw) override;
  vardex::Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                                std::shared_ptr<vardex::Artifact> artifact) override;

 private:
  Config config_;
  std::map<std::string, std::shared_ptr<vardex::PostProcessor>> premade_;
  vardex::Turns turns_;  // Configure and PostProcess one at a time
};

// The packager of a provider name ("aws", "virtualbox", "vmware"), or null.
std::shared_ptr<vardex::PostProcessor> keyToPostProcessor(const std::string& key);

// Expands the output template with ArtifactId and Provider.
vardex::Result<std::string> ProcessOutputPath(const std::string& path, const std::string& provider,
                                              vardex::Artifact& artifact);

}  // namespace drifter
