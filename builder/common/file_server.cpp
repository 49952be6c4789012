#include "builder/common/file_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include <httplib.h>

namespace common {
namespace {

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string out(real);
  ::free(real);
  return out;
}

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

}  // namespace

std::string ResolveBelow(const std::string& root, const std::string& request_path) {
  if (root.empty()) return "";
  std::string path = request_path;
  if (path.empty() || path.back() == '/') path += "index.html";
  // Every link resolved: what is served is what the real path names.
  std::string real = RealPath(root + "/" + path);
  if (real.empty() || real.compare(0, root.size() + 1, root + "/") != 0) return "";
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return ResolveBelow(root, request_path + "/");
  if (!S_ISREG(st.st_mode)) return "";
  return real;
}

FileServer::~FileServer() { Close(); }

vardex::Error FileServer::Open(const std::string& dir) {
  struct stat st {};
  root_ = RealPath(dir);
  if (root_.empty() || ::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return vardex::Errorf("{} is not a directory", dir);
  }
  server_ = std::make_shared<httplib::Server>();
  server_->Get(".*", [root = root_](const httplib::Request& req, httplib::Response& res) {
    std::string file = ResolveBelow(root, req.path);
    // Opened without following a link planted since the check.
    int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
        static_cast<size_t>(st.st_size), ContentType(file).c_str(),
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
}

}  // namespace common
