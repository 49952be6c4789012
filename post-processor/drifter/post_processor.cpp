#include "post-processor/drifter/post_processor.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"
#include "post-processor/drifter/packagers.h"
#include "text/template.h"

namespace drifter {
namespace {

const std::map<std::string, std::string>& builtins() {
  static const std::map<std::string, std::string> table = {
      {"lanternix.amazonebs", "aws"},
      {"lanternix.virtualbox", "virtualbox"},
      {"lanternix.vmware", "vmware"},
  };
  return table;
}

}  // namespace

vardex::Error Artifact::Destroy() {
  if (::unlink(Path.c_str()) != 0) return vardex::Errorf("remove {}: {}", Path, ::strerror(errno));
  return nullptr;
}

std::string Artifact::String() { return fmt::format("'{}' provider box: {}", Provider, Path); }

std::shared_ptr<vardex::PostProcessor> keyToPostProcessor(const std::string& key) {
  if (key == "aws") return std::make_shared<AWSBoxPostProcessor>();
  if (key == "virtualbox") return std::make_shared<VBoxBoxPostProcessor>();
  if (key == "vmware") return std::make_shared<VMwareBoxPostProcessor>();
  return nullptr;
}

vardex::Result<std::string> ProcessOutputPath(const std::string& path, const std::string& provider,
                                              vardex::Artifact& artifact) {
  auto [tpl, err] = text::Template::Parse("output", path);
  if (err) return {"", err};
  return tpl.Execute(vardex::Value{{"ArtifactId", artifact.Id()}, {"Provider", provider}});
}

vardex::Error PostProcessor::Configure(const vardex::Value& raw) {
  vardex::Turn turn(turns_);
  if (auto err = confbind::Decode(raw, &config_)) return err;
  if (config_.OutputPath.empty()) config_.OutputPath = kDefaultOutputPath;
  if (auto [tpl, err] = text::Template::Parse("output", config_.OutputPath); err)
    return vardex::Errorf("output invalid template: {}", err->Error());

  std::map<std::string, vardex::Value> blocks;
  if (auto err = confbind::Decode(raw, &blocks)) return err;

  premade_.clear();
  std::vector<vardex::Error> errs;
  for (const auto& [key, value] : blocks) {
    auto packager = keyToPostProcessor(key);
    if (!packager) continue;
    // A block without its own output uses the top-level one; a null block
    // gives none either.
    vardex::Value block = value.is_null() ? vardex::Value::object() : value;
    if (block.is_object()) {
      auto it = block.find("output");
      if (it == block.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
        block["output"] = config_.OutputPath;
    }
    if (auto err = packager->Configure(block)) errs.push_back(err);
    premade_[key] = packager;
  }
  if (!errs.empty()) return std::make_shared<vardex::MultiError>(std::move(errs));
  return nullptr;
}

vardex::Result<std::shared_ptr<vardex::Artifact>> PostProcessor::PostProcess(
    std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Artifact> artifact) {
  vardex::Turn turn(turns_);
  std::string id = artifact->BuilderId();
  auto it = builtins().find(id);
  if (it == builtins().end()) return {nullptr, vardex::Errorf("Unknown artifact type, can't build box: {}", id)};
  const std::string& provider = it->second;
  std::shared_ptr<vardex::PostProcessor> packager;
  if (auto p = premade_.find(provider); p != premade_.end()) {
    packager = p->second;
  } else {
    base::Logf("Premade post-processor for '{}' not found. Creating.", provider);
    packager = keyToPostProcessor(provider);
    if (auto err = packager->Configure(vardex::Value{{"output", config_.OutputPath}})) return {nullptr, err};
  }
  ui->Say(fmt::format("Creating Drifter box for '{}' provider", provider));
  return packager->PostProcess(ui, artifact);
}

}  // namespace drifter
