// Owning TCP sockets: close-on-exec, sends with MSG_NOSIGNAL, shutdown() to
// wake a blocked reader or acceptor, closed exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace base {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Gives up ownership of the descriptor.
  int Release();

  // Listens on host:port (port 0 picks a free one). Loopback unless the
  // caller names another address.
  static vardex::Result<Socket> Listen(const std::string& host, uint16_t port, int backlog = 64);
  // Dials host:port; a zero timeout waits as long as the system does.
  static vardex::Result<Socket> Dial(const std::string& host, uint16_t port,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // The same, given up within a tenth of a second once stop() turns true
  // ("dial tcp host:port: operation canceled"), so a waiting thread can be
  // joined without waiting out the system's connect time-out.
  static vardex::Result<Socket> Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                                     const std::function<bool()>& stop);
  // Accepts one connection; fails once the listener was shut down.
  vardex::Result<Socket> Accept() const;

  // The local port of a bound socket.
  uint16_t LocalPort() const;

  // Writes everything or fails.
  vardex::Error SendAll(const void* data, size_t size) const;
  // Reads up to size bytes; 0 at the end of the stream.
  vardex::Result<size_t> Recv(void* data, size_t size) const;
  // Reads exactly size bytes; fails on an early end.
  vardex::Error RecvAll(void* data, size_t size) const;

  // Wakes blocked readers and acceptors; the descriptor stays open.
  void Shutdown() const;
  void Close();

 private:
  int fd_ = -1;
};

// "host:port" split; the port must be decimal.
vardex::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address);

}  // namespace base
