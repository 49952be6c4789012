/*
 * Creates a directory exclusively and remembers that it did, so that removal cannot touch a
 * directory made elsewhere.
 */
#include "builder/common/output_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace common {

vardex::Error OutputDir::Create(const std::string& path) {
  std::filesystem::path dir(path);
  std::error_code ec;
  // A bare name such as "out" has an empty parent and needs none made; "a/out" makes a first.
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return vardex::Errorf("mkdir {}: {}", dir.parent_path().string(), ec.message());
  }
  // Exclusive: a directory that appeared since Prepare belongs to someone else.
  if (::mkdir(path.c_str(), 0755) != 0) return vardex::Errorf("mkdir {}: {}", path, std::strerror(errno));
  path_ = path;
  created_ = true;
  return nullptr;
}

void OutputDir::RemoveIfCreated() {
  if (!created_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // A second call then does nothing.
  created_ = false;
}

}  // namespace common
