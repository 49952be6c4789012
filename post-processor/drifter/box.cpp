/*
 * Packs a working directory into a compressed archive that takes the destination's place only on
 * commit. Bytes flow from Walk and AddFile through TarWriter, GzipSink and ParallelGzipWriter to
 * the output descriptor. The tar layer has to be closed before the gzip layer, and both before the
 * commit. WriteMetadata only puts a file in the directory, so it must run before DirToBox for that
 * file to be packed.
 */
#include "post-processor/drifter/box.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "post-processor/drifter/gzip_writer.h"
#include "post-processor/drifter/tar_writer.h"

namespace drifter {
namespace {

// Reads errno, so call it straight after the failing call.
vardex::Error SysError(const std::string& op, const std::string& path) {
  return vardex::Errorf("{} {}: {}", op, path, ::strerror(errno));
}

class GzipSink : public vardex::ByteSink {
 public:
  // Only a reference is kept, so the gzip writer must outlive the sink and the TarWriter that uses
  // it.
  explicit GzipSink(ParallelGzipWriter& gz) : gz_(gz) {}
  vardex::Error Write(const void* data, size_t size) override { return gz_.Write(data, size); }

 private:
  ParallelGzipWriter& gz_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

vardex::Error AddFile(TarWriter& tar, const std::string& path, const std::string& rel) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return SysError("open", path);
  struct stat st;
  // Taken from the open descriptor, so size and mode belong to the very file that is read below.
  if (::fstat(in.fd, &st) != 0) return SysError("stat", path);
  TarHeader header{rel, static_cast<uint32_t>(st.st_mode & 0777), static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtime)};
  if (auto err = tar.WriteHeader(header)) return err;
  std::vector<char> buf(1 << 20);
  uint64_t left = header.size;
  // The header has already promised header.size bytes, so exactly that many follow. A file that
  // grows from 10 to 15 bytes meanwhile is stored as its first 10; one that shrinks is an error.
  while (left > 0) {
    ssize_t n = ::read(in.fd, buf.data(), std::min<uint64_t>(buf.size(), left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path);
    }
    if (n == 0) return vardex::Errorf("read {}: file shrank while being archived", path);
    if (auto err = tar.Write(buf.data(), static_cast<size_t>(n))) return err;
    left -= static_cast<uint64_t>(n);
  }
  return nullptr;
}

// Depth-first walk with the entries of each directory in byte order.
vardex::Error Walk(const std::string& path, const std::string& root, const std::string& dst, TarWriter& tar) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    base::Logf("Box add: '{}' to '{}'", path, dst);
    // The extra 1 skips the slash: with root /tmp/w, /tmp/w/sub/a is stored as sub/a.
    return AddFile(tar, path, path == root ? std::string(".") : path.substr(root.size() + 1));
  }
  base::Logf("Skiping directory '{}' for box '{}'", path, dst);
  DIR* d = ::opendir(path.c_str());
  if (!d) return SysError("open", path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the archive order the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto err = Walk(path + "/" + name, root, dst, tar)) return err;
  }
  return nullptr;
}

}  // namespace

vardex::Error WriteMetadata(const std::string& dir, const vardex::Value& contents) {
  std::string path = dir + "/metadata.json";
  Fd out;
  // O_TRUNC replaces a metadata.json that was copied in with the machine files.
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return SysError("open", path);
  std::string text = contents.dump() + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(out.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return nullptr;
}

vardex::Error DirToBox(const std::string& dst, const std::string& dir) {
  base::Logf("Turning dir into box: {}", dst);
  // Written beside the box path and renamed over it once whole, so a link
  // planted there is replaced and a failure leaves no partial box.
  auto [out, open_err] = base::AtomicFile::Create(dst);
  if (open_err) return open_err;
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  ParallelGzipWriter gz(out->Fd(), 6);
  GzipSink sink(gz);
  TarWriter tar(sink);
  vardex::Error walk_err = Walk(root, root, dst, tar);
  // A box is complete only when the end marker, the trailer and the close
  // all succeed; any failure there fails the box.
  vardex::Error tar_err = tar.Close();
  vardex::Error gz_err = gz.Close();
  // The walk's error is reported first, because a failed write met during the walk also makes the
  // later closes fail.
  if (walk_err) return walk_err;
  if (tar_err) return tar_err;
  if (gz_err) return gz_err;
  return out->Commit();
}

}  // namespace drifter
