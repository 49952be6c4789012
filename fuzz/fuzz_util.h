// Shared by the fuzz targets that play a peer over a socket pair.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/socket.h"

namespace fuzz {

// A connected pair; reads and writes on either end give up after seconds.
inline std::pair<base::Socket, base::Socket> Pair(int seconds = 5) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  timeval bound{seconds, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  return {base::Socket(fds[0]), base::Socket(fds[1])};
}

// Reads until the other end closes (or the bound passes).
inline void Drain(const base::Socket& s) {
  char buf[4096];
  while (true) {
    auto [n, err] = s.Recv(buf, sizeof buf);
    if (err || n == 0) return;
  }
}

inline void Quiet() {
  static bool done = [] {
    base::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

}  // namespace fuzz
