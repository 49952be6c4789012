// The host's download cache: one directory, an entry's path made from the
// SHA-256 of its key plus the key's extension, and per-key read and write
// locks that any thread may release (a lock taken through one RPC call is
// released by another). Each lock also holds across processes (flock on a
// lock file beside the entry), so two hosts on one cache wait for each other.
// A lock that cannot be had (its lock file is not a regular file, or the
// wait was interrupted) raises std::runtime_error naming the lock file,
// which the host's RPC server turns into the call's error.
#pragma once

#include <map>
#include <string>

#include "base/mutex.h"
#include "vardex/core.h"

namespace host {

class FileCache : public vardex::Cache {
 public:
  explicit FileCache(std::string dir) : dir_(std::move(dir)) {}

  // Waits until nobody reads or writes the entry, then holds it for writing;
  // creates the cache directory and removes what writers that died left
  // beside the entry.
  std::string Lock(const std::string& key) override EXCLUDES(mu_);
  // Waits until nobody writes the entry, then holds it for reading; tells
  // whether the entry's file exists.
  std::pair<std::string, bool> RLock(const std::string& key) override EXCLUDES(mu_);
  void RUnlock(const std::string& key) override EXCLUDES(mu_);
  void Unlock(const std::string& key) override EXCLUDES(mu_);

  // Ends every wait for another process's lock, and every wait to come,
  // within a second (the host was interrupted).
  void Interrupt() EXCLUDES(mu_);

  std::string Path(const std::string& key) const;
  const std::string& Dir() const { return dir_; }

 private:
  struct Entry {
    int readers = 0;
    bool writer = false;
    bool acquiring = false;  // the first reader is taking the shared file lock
    int fd = -1;             // the lock file while the entry is held
  };

  // Opens the entry's lock file and waits for the file lock (LOCK_EX or
  // LOCK_SH); -1 when there is no lock file to be had; raises when the lock
  // file is not a regular file or the wait was interrupted.
  int LockFile(const std::string& key, int op);

  std::string dir_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  bool interrupted_ GUARDED_BY(mu_) = false;
};

// The extension of a key as a file name's (".iso" of ".../x.iso"), or empty
// when its last path piece has none or it holds characters that do not
// belong in a file name's extension.
std::string KeyExtension(const std::string& key);

}  // namespace host
