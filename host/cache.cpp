#include "host/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

int FileCache::LockFile(const std::string& key, int op) const {
  std::string path = Path(key) + ".lock";
  // Never through a link planted in a cache directory that others share.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Without a cache directory there is nothing to read yet.
    if (errno != ENOENT) base::Logf("Cache: lock file {} could not be opened: {}", path, std::strerror(errno));
    return -1;
  }
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    base::Logf("Cache: lock file {} could not be locked: {}", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string FileCache::Lock(const std::string& key) {
  {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) {
      auto it = entries_.find(key);
      return it == entries_.end() || (!it->second.writer && it->second.readers == 0);
    });
    entries_[key].writer = true;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) base::Logf("Cache directory {} could not be created: {}", dir_, ec.message());
  // Other processes on this cache: waited for outside the mutex, while the
  // entry is already ours within this one.
  int fd = LockFile(key, LOCK_EX);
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
      return it == entries_.end() || (!it->second.writer && !it->second.acquiring);
    });
    Entry& entry = entries_[key];
    first = ++entry.readers == 1;
    if (first) entry.acquiring = true;
  }
  if (first) {
    // The readers of this process share one file lock.
    int fd = LockFile(key, LOCK_SH);
    base::MutexLock lock(mu_);
    Entry& entry = entries_[key];
    entry.fd = fd;
    entry.acquiring = false;
    cv_.NotifyAll();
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
