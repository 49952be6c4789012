/*
 * Turns a template path into a parsed template, and an Environment into the lookup functions that
 * creating builds needs. Read and parse failures leave by the same route, worded for the user and
 * returned with a null template, so callers must check the error before using the pointer.
 */
#include "command/common/template_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"

namespace command {

vardex::Result<std::shared_ptr<vardex::Template>> ReadAndParseTemplate(vardex::Environment& env,
                                                                       const std::string& path) {
  base::Logf("Reading template: {}", path);
  std::string data;
  vardex::Error err;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = vardex::Errorf("open {}: {}", path, ::strerror(errno));
  } else {
    // A directory opens fine and fails only here.
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = vardex::Errorf("read {}: {}", path, ::strerror(errno));
      // End of file (0) and a read error both leave here, so the descriptor is closed on either
      // path. After an error the bytes gathered so far are dropped.
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (err) {
    env.Ui()->Error(fmt::format("Failed to read template file: {}", err->Error()));
    return {nullptr, err};
  }
  base::Logf("Parsing template...");
  auto [tpl, perr] = vardex::ParseTemplate(data);
  if (perr) {
    env.Ui()->Error(fmt::format("Failed to parse template: {}", perr->Error()));
    return {nullptr, perr};
  }
  return {tpl, nullptr};
}

vardex::ComponentFinder EnvironmentFinder(std::shared_ptr<vardex::Environment> env) {
  vardex::ComponentFinder finder;
  // Each lookup holds its own shared reference, so the Environment lives as long as any copy of
  // these functions.
  finder.Builder = [env](const std::string& name) { return env->Builder(name); };
  finder.Hook = [env](const std::string& name) { return env->Hook(name); };
  finder.PostProcessor = [env](const std::string& name) { return env->PostProcessor(name); };
  finder.Provisioner = [env](const std::string& name) { return env->Provisioner(name); };
  return finder;
}

}  // namespace command
