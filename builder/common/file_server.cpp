#include "builder/common/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include <httplib.h>

namespace common {
namespace {

std::string ContentType(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".cfg", "text/plain"},        {".txt", "text/plain"}, {".html", "text/html"}, {".htm", "text/html"},
      {".json", "application/json"}, {".xml", "text/xml"},   {".sh", "text/x-sh"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (auto it = types.find(path.substr(dot)); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// The components of an HTTP path with empty ones and "." dropped and ".."
// applied; false when ".." climbs above the top or a component holds a NUL.
// Applying ".." by name is exact here: no link is followed, so each
// component walked is a directory of its own.
bool Components(const std::string& path, std::vector<std::string>* out) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part.find('\0') != std::string::npos) return false;
    if (part == "..") {
      if (out->empty()) return false;
      out->pop_back();
      continue;
    }
    out->push_back(std::move(part));
  }
  return true;
}

// Opened for reading without blocking on a FIFO and without taking a
// terminal; only regular files are served from it.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::atomic<bool> g_no_openat2{false};

// -1 with errno ENOSYS when the kernel has no openat2.
int OpenBeneath(int dir_fd, const std::vector<std::string>& parts) {
  std::string rel = ".";
  for (const auto& part : parts) {
    rel += '/';
    rel += part;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: the kernel saw a rename race and asks for a retry.
  for (int tries = 0; tries < 16; ++tries) {
    long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

int OpenPerComponent(int dir_fd, const std::vector<std::string>& parts) {
  if (parts.empty()) return ::openat(dir_fd, ".", kFileFlags);
  int at = dir_fd;
  auto done_with = [&](int fd) {
    if (fd != dir_fd) ::close(fd);
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    done_with(at);
    if (next < 0) return -1;
    // O_PATH with O_NOFOLLOW would hand out the link itself.
    struct stat st {};
    if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(next);
      return -1;
    }
    at = next;
  }
  int fd = ::openat(at, parts.back().c_str(), kFileFlags);
  done_with(at);
  return fd;
}

int OpenParts(int dir_fd, const std::vector<std::string>& parts, Descent how) {
  if (how == Descent::kBeneath && !g_no_openat2.load(std::memory_order_relaxed)) {
    int fd = OpenBeneath(dir_fd, parts);
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return OpenPerComponent(dir_fd, parts);
}

}  // namespace

int OpenBelow(int dir_fd, const std::string& request_path, Descent how, std::string* name) {
  std::vector<std::string> parts;
  if (!Components(request_path, &parts)) return -1;
  bool index = request_path.empty() || request_path.back() == '/';
  if (index) parts.push_back("index.html");
  int fd = OpenParts(dir_fd, parts, how);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !index) {
    // A directory named without its slash: its index page.
    int dir = fd;
    fd = ::openat(dir, "index.html", kFileFlags);
    ::close(dir);
    if (fd < 0 || ::fstat(fd, &st) != 0) st.st_mode = 0;
    parts.push_back("index.html");
  }
  if (fd >= 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (name && fd >= 0) *name = parts.back();
  return fd;
}

FileServer::~FileServer() { Close(); }

vardex::Error FileServer::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return vardex::Errorf("{} is not a directory", dir);
  root_ = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  server_ = std::make_shared<httplib::Server>();
  server_->Get(".*", [root = root_](const httplib::Request& req, httplib::Response& res) {
    std::string name;
    int fd = OpenBelow(*root, req.path, Descent::kBeneath, &name);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    // Streamed from the open file, so a large file never sits in memory.
    auto owned = std::shared_ptr<int>(new int(fd), [](int* f) {
      ::close(*f);
      delete f;
    });
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(st.st_size), ContentType(name).c_str(),
        [owned](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          ssize_t n = ::pread(*owned, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf, static_cast<size_t>(n));
        },
        [owned](bool) {});
  });
  return nullptr;
}

PortChoice FileServer::Listen(uint64_t min, uint64_t max, const stagerun::Bag& state) {
  auto server = server_;
  PortChoice choice = ChoosePort(
      min, max, state, [&](unsigned port) { return server->bind_to_port("0.0.0.0", static_cast<int>(port)); });
  if (choice.cancelled || choice.err) return choice;
  serving_ = std::thread([server] { server->listen_after_bind(); });
  // stop() only reaches a server that has begun listening.
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return choice;
}

void FileServer::Close() {
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  root_.reset();
}

}  // namespace common
