#include "vardex/io.h"
#include "base/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vardex {

Result<size_t> StringSource::Read(void* data, size_t size) {
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(data, data_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

Error StringSink::Write(const void* data, size_t size) {
  base::MutexLock lock(mu_);
  data_.append(static_cast<const char*>(data), size);
  return nullptr;
}

std::string StringSink::Data() const {
  base::MutexLock lock(mu_);
  return data_;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, Errorf("open {}: {}", path, ::strerror(errno))};
  return {std::make_shared<FileSource>(fd), nullptr};
}

Result<size_t> FileSource::Read(void* data, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return {static_cast<size_t>(n), nullptr};
    if (errno == EINTR) continue;
    return {0, Errorf("read: {}", ::strerror(errno))};
  }
}

std::optional<uint64_t> FileSource::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return pos < st.st_size ? static_cast<uint64_t>(st.st_size - pos) : 0;
}

Result<uint64_t> Copy(ByteSink& sink, ByteSource& source, size_t buffer_size) {
  std::vector<char> buf(buffer_size);
  uint64_t total = 0;
  while (true) {
    auto [n, err] = source.Read(buf.data(), buf.size());
    if (n > 0) {
      if (auto werr = sink.Write(buf.data(), n)) return {total, werr};
      total += n;
    }
    if (err) return {total, err};
    if (n == 0) return {total, nullptr};
  }
}

}  // namespace vardex
