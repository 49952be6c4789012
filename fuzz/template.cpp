// Template text through parsing, assembling each build and preparing it,
// with the real VirtualBox builder, shell provisioner and box post-processor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "builder/virtualbox/builder.h"
#include "post-processor/drifter/post_processor.h"
#include "provisioner/shell/provisioner.h"
#include "vardex/template.h"

namespace {

vardex::ComponentFinder Finder() {
  vardex::ComponentFinder f;
  f.Builder = [](const std::string& type) -> vardex::Result<std::shared_ptr<vardex::Builder>> {
    if (type != "virtualbox") return {nullptr, nullptr};
    return {std::make_shared<virtualbox::Builder>(), nullptr};
  };
  f.Provisioner = [](const std::string& type) -> vardex::Result<std::shared_ptr<vardex::Provisioner>> {
    if (type != "shell") return {nullptr, nullptr};
    return {std::make_shared<shell::Provisioner>(), nullptr};
  };
  f.PostProcessor = [](const std::string& type) -> vardex::Result<std::shared_ptr<vardex::PostProcessor>> {
    if (type != "drifter") return {nullptr, nullptr};
    return {std::make_shared<drifter::PostProcessor>(), nullptr};
  };
  f.Hook = [](const std::string&) -> vardex::Result<std::shared_ptr<vardex::Hook>> { return {nullptr, nullptr}; };
  f.Command = [](const std::string&) -> vardex::Result<std::shared_ptr<vardex::Command>> { return {nullptr, nullptr}; };
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    base::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  auto [tpl, err] = vardex::ParseTemplate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (err || !tpl) return 0;
  static const vardex::ComponentFinder finder = Finder();
  for (const auto& name : tpl->BuildNames()) {
    auto [build, berr] = tpl->Build(name, finder);
    if (berr || !build) continue;
    (void)build->Prepare();
  }
  return 0;
}
