// One build of a template: prepares its components, runs the builder with
// the provisioners behind the "vardex_provision" hook, and passes the
// builder's artifact through the post-processor chains.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "vardex/core.h"

namespace vardex {

// One member of a post-processor chain.
struct coreBuildPostProcessor {
  std::shared_ptr<PostProcessor> processor;
  std::string processorType;
  Value config;  // the member's whole template entry
  bool keepInputArtifact = false;
};

struct coreBuildProvisioner {
  std::shared_ptr<Provisioner> provisioner;
  // The whole template entry, then this build's override when it has one.
  std::vector<Value> config;
};

using HookMap = std::map<std::string, std::vector<std::shared_ptr<Hook>>>;
using PostProcessorChain = std::vector<coreBuildPostProcessor>;

class coreBuild : public Build {
 public:
  coreBuild(std::string name, std::shared_ptr<Builder> builder, Value builderConfig, std::string builderType,
            HookMap hooks, std::vector<PostProcessorChain> postProcessors,
            std::vector<coreBuildProvisioner> provisioners);

  // Forwards to the builder; allowed at any time, from any thread.
  void Cancel() override;
  std::string Name() override;
  // Once only, whatever its outcome; a second call is a fatal misuse.
  vardex::Error Prepare() override EXCLUDES(mu_);
  // After Prepare. Returns every artifact kept, also together with an error
  // from the post-processor chains; a builder error returns nothing else.
  Result<std::vector<std::shared_ptr<Artifact>>> Run(std::shared_ptr<Ui> ui, std::shared_ptr<Cache> cache) override;
  // Only before Prepare.
  void SetDebug(bool flag) override;

 private:
  const std::string name;
  const std::shared_ptr<Builder> builder;
  const Value builderConfig;
  const std::string builderType;
  const HookMap hooks;
  const std::vector<PostProcessorChain> postProcessors;
  const std::vector<coreBuildProvisioner> provisioners;
  // Read and written from different threads (the owner, the build thread).
  std::atomic<bool> debug{false};
  base::Mutex mu_;  // one Prepare at a time
  std::atomic<bool> prepareCalled{false};
  // Set by Cancel; the provision hook starts no provisioner once it is.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vardex
