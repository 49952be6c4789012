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

  // Serves the regular files below dir, each reached through no link;
  // anything else (a link, "..", a device) is answered with 404. Searches
  // [min, max) for a free port and serves there on a thread of its own.
  // The error names a dir that is not a directory.
  vardex::Error Open(const std::string& dir);
  PortChoice Listen(uint64_t min, uint64_t max, const stagerun::Bag& state);
  // Stops serving and joins the thread; safe to call more than once.
  void Close();

 private:
  std::shared_ptr<int> root_;  // descriptor of the directory, closed with the last request
  std::shared_ptr<httplib::Server> server_;
  std::thread serving_;
};

// How a file is looked up below the served directory: in one openat2 call
// that the kernel keeps below it, or one component at a time where the
// kernel has no openat2. Neither follows a link.
enum class Descent { kBeneath, kPerComponent };

// Opens the regular file that an HTTP path names below the directory open
// as dir_fd (a directory's index.html for a directory), following no link on
// the way, or returns -1; name receives the file's own name. The descriptor
// is what is served, so what was checked is what is read, whatever is
// renamed meanwhile.
int OpenBelow(int dir_fd, const std::string& request_path, Descent how, std::string* name = nullptr);

}  // namespace common
