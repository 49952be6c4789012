#include "host/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "text/hex.h"

namespace host {
namespace {

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::string KeyExtension(const std::string& key) {
  size_t slash = key.find_last_of('/');
  size_t dot = key.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = key.substr(dot);
  if (ext.size() < 2 || ext.size() > 17) return "";
  for (size_t i = 1; i < ext.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ext[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return "";
  }
  return ext;
}

std::string FileCache::Path(const std::string& key) const { return dir_ + "/" + Sha256Hex(key) + KeyExtension(key); }

int FileCache::LockFile(const std::string& key, int op) {
  std::string path = Path(key) + ".lock";
  // Never through a link planted in a cache directory that others share,
  // and without waiting for a writer of a planted FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  // A link, a directory, a socket.
  if (fd < 0 && (errno == ELOOP || errno == EISDIR || errno == ENXIO))
    throw std::runtime_error(fmt::format("cache lock file {} is not a regular file", path));
  if (fd < 0) {
    // Without a cache directory there is nothing to read yet.
    if (errno != ENOENT) base::Logf("Cache: lock file {} could not be opened: {}", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(fmt::format("cache lock file {} is not a regular file", path));
  }
  // Another process's lock is waited for in steps, so an interrupt ends
  // the wait.
  while (::flock(fd, op | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      base::Logf("Cache: lock file {} could not be locked: {}", path, std::strerror(errno));
      ::close(fd);
      return -1;
    }
    base::MutexLock lock(mu_);
    if (interrupted_ ||
        cv_.WaitFor(lock, std::chrono::milliseconds(100), [&]() REQUIRES(mu_) { return interrupted_; })) {
      lock.Unlock();
      ::close(fd);
      throw std::runtime_error(fmt::format("interrupted while waiting for the lock on {}", path));
    }
  }
  return fd;
}

void FileCache::Interrupt() {
  {
    base::MutexLock lock(mu_);
    interrupted_ = true;
  }
  cv_.NotifyAll();
}

std::string FileCache::Lock(const std::string& key) {
  {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) {
      auto it = entries_.find(key);
      return interrupted_ || it == entries_.end() || (!it->second.writer && it->second.readers == 0);
    });
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.writer || it->second.readers > 0))
      throw std::runtime_error(fmt::format("interrupted while waiting for the lock on {}.lock", Path(key)));
    entries_[key].writer = true;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) base::Logf("Cache directory {} could not be created: {}", dir_, ec.message());
  // Other processes on this cache: waited for outside the mutex, while the
  // entry is already ours within this one.
  int fd = -1;
  try {
    fd = LockFile(key, LOCK_EX);
  } catch (...) {
    base::MutexLock lock(mu_);
    auto it = entries_.find(key);
    it->second.writer = false;
    if (it->second.readers == 0) entries_.erase(it);
    cv_.NotifyAll();
    throw;
  }
  // Whoever wrote beside the entry before has died: nobody else may write
  // there while the lock is held.
  if (fd >= 0)
    for (const auto& path : base::RemoveUnfinished(Path(key))) base::Logf("Cache: removed unfinished {}", path);
  {
    base::MutexLock lock(mu_);
    entries_[key].fd = fd;
  }
  return Path(key);
}

std::pair<std::string, bool> FileCache::RLock(const std::string& key) {
  bool first = false;
  {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) {
      auto it = entries_.find(key);
      return interrupted_ || it == entries_.end() || (!it->second.writer && !it->second.acquiring);
    });
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.writer || it->second.acquiring))
      throw std::runtime_error(fmt::format("interrupted while waiting for the lock on {}.lock", Path(key)));
    Entry& entry = entries_[key];
    first = ++entry.readers == 1;
    if (first) entry.acquiring = true;
  }
  if (first) {
    // The readers of this process share one file lock.
    int fd = -1;
    std::exception_ptr failed;
    try {
      fd = LockFile(key, LOCK_SH);
    } catch (...) {
      failed = std::current_exception();
    }
    base::MutexLock lock(mu_);
    auto it = entries_.find(key);
    Entry& entry = it->second;
    entry.acquiring = false;
    cv_.NotifyAll();
    if (failed) {
      if (--entry.readers == 0 && !entry.writer) entries_.erase(it);
      std::rethrow_exception(failed);
    }
    entry.fd = fd;
  }
  std::string path = Path(key);
  std::error_code ec;
  return {path, std::filesystem::is_regular_file(path, ec)};
}

void FileCache::RUnlock(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.readers == 0 || it->second.acquiring) {
    base::Logf("Cache: read unlock of {}, which is not read-locked", Path(key));
    return;
  }
  if (--it->second.readers == 0) {
    if (it->second.fd >= 0) ::close(it->second.fd);
    it->second.fd = -1;
    if (!it->second.writer) entries_.erase(it);
  }
  cv_.NotifyAll();
}

void FileCache::Unlock(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.writer) {
    base::Logf("Cache: unlock of {}, which is not locked", Path(key));
    return;
  }
  it->second.writer = false;
  if (it->second.fd >= 0) ::close(it->second.fd);
  it->second.fd = -1;
  if (it->second.readers == 0) entries_.erase(it);
  cv_.NotifyAll();
}

}  // namespace host
