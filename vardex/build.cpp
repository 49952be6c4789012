#include "vardex/build.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "vardex/ui.h"

namespace vardex {

coreBuild::coreBuild(std::string name, std::shared_ptr<Builder> builder, Value builderConfig, std::string builderType,
                     HookMap hooks, std::vector<PostProcessorChain> postProcessors,
                     std::vector<coreBuildProvisioner> provisioners)
    : name(std::move(name)),
      builder(std::move(builder)),
      builderConfig(std::move(builderConfig)),
      builderType(std::move(builderType)),
      hooks(std::move(hooks)),
      postProcessors(std::move(postProcessors)),
      provisioners(std::move(provisioners)) {}

void coreBuild::Cancel() {
  cancelled->store(true);
  builder->Cancel();
}

std::string coreBuild::Name() { return name; }

void coreBuild::SetDebug(bool flag) {
  if (prepareCalled.load()) base::Fatal("prepare has already been called");
  debug.store(flag);
}

vardex::Error coreBuild::Prepare() {
  base::MutexLock lock(mu_);
  if (prepareCalled.load()) base::Fatal("prepare already called");
  // Set before any component is called: a failed Prepare cannot be repeated.
  prepareCalled.store(true);

  Value coreConfig = Value::object();
  coreConfig["vardex_debug"] = debug.load();

  if (auto err = builder->Prepare({builderConfig, coreConfig})) {
    base::Logf("Build '{}' prepare failure: {}\n", name, err->Error());
    return err;
  }
  for (const auto& p : provisioners) {
    std::vector<Value> raws = p.config;
    raws.push_back(coreConfig);
    if (auto err = p.provisioner->Prepare(raws)) return err;
  }
  for (const auto& chain : postProcessors) {
    for (const auto& member : chain) {
      if (auto err = member.processor->Configure(member.config)) return err;
    }
  }
  return nullptr;
}

Result<std::vector<std::shared_ptr<Artifact>>> coreBuild::Run(std::shared_ptr<Ui> ui, std::shared_ptr<Cache> cache) {
  if (!prepareCalled.load()) base::Fatal("Prepare must be called first");

  // A copy, so the provision hook never lands in the build's own map.
  HookMap runHooks = hooks;
  if (!provisioners.empty()) {
    std::vector<std::shared_ptr<Provisioner>> list;
    list.reserve(provisioners.size());
    for (const auto& p : provisioners) list.push_back(p.provisioner);
    auto provision = std::make_shared<ProvisionHook>(std::move(list));
    provision->Cancelled = cancelled;
    runHooks[kHookProvision].push_back(std::move(provision));
  }
  auto hook = std::make_shared<DispatchHook>(std::move(runHooks));

  std::shared_ptr<Ui> builderUi =
      std::make_shared<PrefixedUi>(fmt::format("==> {}", name), fmt::format("    {}", name), ui);

  base::Logf("Running builder: {}", builderType);
  auto [builderArtifact, builderErr] = builder->Run(builderUi, hook, std::move(cache));
  if (builderErr) return {{}, builderErr};
  if (!builderArtifact) return {{}, nullptr};

  std::vector<std::shared_ptr<Artifact>> artifacts;
  std::vector<vardex::Error> errors;
  bool keepBuilderArtifact = postProcessors.empty();

  for (const auto& chain : postProcessors) {
    // A chain with no members has nothing to hand the builder's artifact
    // to, so it keeps it as it is.
    if (chain.empty()) {
      keepBuilderArtifact = true;
      continue;
    }
    std::shared_ptr<Artifact> input = builderArtifact;
    bool abandoned = false;
    size_t i = 0;
    for (; i < chain.size(); ++i) {
      const auto& member = chain[i];
      std::shared_ptr<Ui> memberUi =
          std::make_shared<PrefixedUi>(fmt::format("==> {} ({})", name, member.processorType),
                                       fmt::format("    {} ({})", name, member.processorType), ui);
      builderUi->Say(fmt::format("Running post-processor: {}", member.processorType));
      auto [artifact, err] = member.processor->PostProcess(memberUi, input);
      if (err) {
        errors.push_back(Errorf("Post-processor failed: {}", err->Error()));
        abandoned = true;
        break;
      }
      if (!artifact) {
        base::LogLine("Nil artifact, halting post-processor chain.");
        abandoned = true;
        break;
      }
      if (i == 0) {
        if (member.keepInputArtifact && !keepBuilderArtifact) {
          base::Logf("Flagging to keep original artifact from post-processor '{}'", member.processorType);
          keepBuilderArtifact = true;
        }
      } else if (member.keepInputArtifact) {
        artifacts.push_back(input);
      } else {
        base::Logf("Deleting prior artifact from post-processor '{}'", member.processorType);
        if (auto derr = input->Destroy())
          errors.push_back(Errorf("Failed cleaning up prior artifact: {}", derr->Error()));
      }
      input = std::move(artifact);
    }
    if (!abandoned) {
      artifacts.push_back(std::move(input));
      continue;
    }
    // An abandoned chain destroys nothing: the builder's artifact is kept,
    // and so is the artifact the failing member received from an earlier one.
    keepBuilderArtifact = true;
    if (i > 0) artifacts.push_back(std::move(input));
  }

  if (keepBuilderArtifact) {
    artifacts.insert(artifacts.begin(), builderArtifact);
  } else {
    base::Logf("Deleting original artifact for build '{}'", name);
    if (auto err = builderArtifact->Destroy())
      errors.push_back(Errorf("Error destroying builder artifact: {}", err->Error()));
  }

  if (errors.empty()) return {std::move(artifacts), nullptr};
  return {std::move(artifacts), std::make_shared<MultiError>(std::move(errors))};
}

}  // namespace vardex
