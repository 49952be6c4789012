// Files written where the directory is not ours alone (the box, cache
// entries, files beside existing ones): the content goes to a new file made
// exclusively beside the target and is renamed over it once complete, so a
// link planted at the target is replaced, never followed, and a failed
// write leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

class AtomicFile {
 public:
  // A new file in the target's directory (O_CREAT|O_EXCL|O_NOFOLLOW), with
  // mode less the umask. The error names the target.
  static vardex::Result<std::unique_ptr<AtomicFile>> Create(const std::string& target, mode_t mode = 0666);
  ~AtomicFile();  // removes the file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int Fd() const { return fd_; }
  const std::string& TempPath() const { return temp_; }
  const std::string& Target() const { return target_; }

  vardex::Error WriteAll(const void* data, size_t size);
  // Closes the file and renames it over the target; on any failure the new
  // file is removed and the target left as it was.
  vardex::Error Commit();
  // Closes and removes the new file; the target is left as it was.
  void Discard();

 private:
  AtomicFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  std::string target_, temp_;
  int fd_ = -1;
  bool done_ = false;
};

// Writes a whole file that way.
vardex::Error WriteFileAtomic(const std::string& target, const std::string& content, mode_t mode = 0666);

// Removes the new files that AtomicFile::Create made beside target and that
// were never finished (their writer died); only for a caller that holds
// target's write lock, since nobody else may be writing them then. Returns
// the paths removed.
std::vector<std::string> RemoveUnfinished(const std::string& target);

}  // namespace base
