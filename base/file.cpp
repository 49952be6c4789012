/*
 * Replaces files by writing a temporary neighbour and renaming it over the target. Create opens
 * the neighbour, WriteAll fills it, and Commit closes and renames it; Discard, which the
 * destructor also calls, removes it if Commit didn't succeed. The done_ flag makes the first
 * outcome final. RemoveUnfinished finds leftovers by the same name pattern that Create uses, so
 * the two must change together.
 */
#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace base {
namespace {

constexpr size_t kSuffixLength = 6;
constexpr const char* kSuffixDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string RandomSuffix() {
  unsigned char bytes[kSuffixLength];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what it has.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kSuffixDigits[b % 36];
  return out;
}

}  // namespace

vardex::Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& target, mode_t mode) {
  // The slash stays with the directory part: "a/out.box" gives "a/" and "out.box", and a temporary
  // name such as "a/.out.box.x3k9q0". Staying in one directory keeps the rename within one file
  // system.
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // An empty name means that the target is empty or ends in a slash.
  if (name.empty()) return {nullptr, vardex::Errorf("open {}: {}", target, ::strerror(EISDIR))};
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + "." + name + "." + RandomSuffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {std::unique_ptr<AtomicFile>(new AtomicFile(target, temp, fd)), nullptr};
    last_errno = errno;
    // Only a name clash is worth another random suffix; any other failure would just repeat.
    if (errno != EEXIST) break;
  }
  return {nullptr, vardex::Errorf("open {}: {}", target, ::strerror(last_errno))};
}

AtomicFile::~AtomicFile() { Discard(); }

vardex::Error AtomicFile::WriteAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vardex::Errorf("write {}: {}", target_, ::strerror(errno));
    // write may accept only part of the data, so the rest goes out in the next round.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return nullptr;
}

vardex::Error AtomicFile::Commit() {
  if (done_) return vardex::Errorf("write {}: already finished", target_);
  int fd = fd_;
  // Cleared before close, so that Discard on the failure path doesn't close the same descriptor
  // number twice.
  fd_ = -1;
  if (::close(fd) != 0) {
    // The message is built before Discard, whose own system calls may change errno.
    auto err = vardex::Errorf("close {}: {}", target_, ::strerror(errno));
    Discard();
    return err;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    auto err = vardex::Errorf("rename {}: {}", target_, ::strerror(errno));
    Discard();
    return err;
  }
  done_ = true;
  return nullptr;
}

void AtomicFile::Discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

vardex::Error WriteFileAtomic(const std::string& target, const std::string& content, mode_t mode) {
  auto [file, err] = AtomicFile::Create(target, mode);
  if (err) return err;
  // Returning here destroys the AtomicFile, which removes the partial file.
  if (auto werr = file->WriteAll(content.data(), content.size())) return werr;
  return file->Commit();
}

std::vector<std::string> RemoveUnfinished(const std::string& target) {
  namespace fs = std::filesystem;
  fs::path t(target);
  std::string prefix = "." + t.filename().string() + ".";
  fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // For "out.box" the prefix ".out.box." has 9 characters, so only names of exactly 15 that
    // start with it go on to the digit check.
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of(kSuffixDigits, prefix.size()) != std::string::npos) continue;
    std::error_code sec;
    // is_regular_file follows links, so a link to a regular file needs the second test to be
    // passed over.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path().string());
  }
  return removed;
}

}  // namespace base
