/*
 * Lists what a build left on disk and deletes it again. The run's own error comes first, so a
 * failed build's directory is not listed.
 */
#include "builder/common/machine_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace common {

vardex::Result<std::vector<std::string>> MachineFiles(const stagerun::Bag& state, const std::string& dir) {
  if (auto err = RunOutcome(state)) return {{}, err};
  return ListFiles(dir);
}

vardex::Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::function<vardex::Error(const std::filesystem::path&, const std::filesystem::path&)> walk =
      [&](const std::filesystem::path& abs, const std::filesystem::path& rel) -> vardex::Error {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return vardex::Errorf("open {}: {}", abs.string(), ec.message());
    // directory_iterator gives no fixed order; sorting makes the list the same on each run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // The link itself is looked at, so a link to a directory is listed as a file and the walk
      // cannot loop through it.
      auto status = std::filesystem::symlink_status(abs / name, ec);
      if (ec) return vardex::Errorf("lstat {}: {}", (abs / name).string(), ec.message());
      if (std::filesystem::is_directory(status)) {
        if (auto err = walk(abs / name, rel / name)) return err;
      } else {
        // With dir "out", the file b in out/sub arrives with rel "sub" and is listed as out/sub/b.
        files.push_back((std::filesystem::path(dir) / rel / name).string());
      }
    }
    return nullptr;
  };
  if (auto err = walk(dir, "")) return {{}, err};
  return {files, nullptr};
}

vardex::Error MachineArtifact::Destroy() {
  std::error_code ec;
  // A directory that is already gone is no error for remove_all.
  std::filesystem::remove_all(dir_, ec);
  if (ec) return vardex::Errorf("remove {}: {}", dir_, ec.message());
  return nullptr;
}

std::string MachineArtifact::String() { return fmt::format("VM files in directory: {}", dir_); }

}  // namespace common
