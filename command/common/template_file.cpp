#include "command/common/template_file.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "base/log.h"

namespace command {

vardex::Result<std::shared_ptr<vardex::Template>> ReadAndParseTemplate(vardex::Environment& env,
                                                                       const std::string& path) {
  base::Logf("Reading template: {}", path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  if (in) data << in.rdbuf();
  if (!in || in.bad()) {
    auto err = vardex::Errorf("open {}: {}", path, ::strerror(errno ? errno : EIO));
    env.Ui()->Error(fmt::format("Failed to read template file: {}", err->Error()));
    return {nullptr, err};
  }
  base::Logf("Parsing template...");
  auto [tpl, err] = vardex::ParseTemplate(data.str());
  if (err) {
    env.Ui()->Error(fmt::format("Failed to parse template: {}", err->Error()));
    return {nullptr, err};
  }
  return {tpl, nullptr};
}

vardex::ComponentFinder EnvironmentFinder(std::shared_ptr<vardex::Environment> env) {
  vardex::ComponentFinder finder;
  finder.Builder = [env](const std::string& name) { return env->Builder(name); };
  finder.Hook = [env](const std::string& name) { return env->Hook(name); };
  finder.PostProcessor = [env](const std::string& name) { return env->PostProcessor(name); };
  finder.Provisioner = [env](const std::string& name) { return env->Provisioner(name); };
  return finder;
}

}  // namespace command
