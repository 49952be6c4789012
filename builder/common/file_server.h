// The HTTP file server that the ISO builders run for the guest while it
// boots: one directory, on all interfaces (the guest reaches the host
// through NAT), on a port of a random search.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "builder/common/port_search.h"
#include "stagerun/state_bag.h"

namespace httplib {
class Server;
}

namespace common {

class FileServer {
 public:
  FileServer() = default;
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Serves the files whose real path lies below the real path of dir;
  // anything else (a link out of it, "..") is answered with 404. Searches
  // [min, max) for a free port and serves there on a thread of its own.
  // The error names a dir that is not a directory.
  vardex::Error Open(const std::string& dir);
  PortChoice Listen(uint64_t min, uint64_t max, const stagerun::Bag& state);
  // Stops serving and joins the thread; safe to call more than once.
  void Close();

 private:
  std::string root_;  // the directory's real path
  std::shared_ptr<httplib::Server> server_;
  std::thread serving_;
};

// The file below root (a real path) that an HTTP path names, or empty
// when it does not name one there.
std::string ResolveBelow(const std::string& root, const std::string& request_path);

}  // namespace common
