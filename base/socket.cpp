/*
 * Owns TCP descriptors over IPv4 and offers listening, dialling, accepting and whole-buffer
 * transfers on them. Listen and Dial first turn the host into an address, then put the new
 * descriptor into a Socket at once, so an early return closes it. The short form of Dial passes no
 * stop function to the long one, which does the work. Failures come back as error values built
 * from errno, and transfers interrupted by a signal are repeated instead of reported.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace base {
namespace {

std::string Errno(const char* what) { return fmt::format("{}: {}", what, ::strerror(errno)); }

vardex::Result<sockaddr_in> Resolve(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // An empty host means all local interfaces when listening. Numeric addresses and localhost are
  // settled here without asking the resolver.
  std::string h = host.empty() ? "0.0.0.0" : host;
  if (h == "localhost") h = "127.0.0.1";
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) == 1) return {addr, nullptr};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return {{}, vardex::Errorf("lookup {}: {}", host, ::gai_strerror(rc))};
  // Only the first result is used, and only its address; the port stays the one set above.
  addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return {addr, nullptr};
}

}  // namespace

// The source is left at -1, so its destructor does not close the descriptor that moved.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a move onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { Close(); }

// The caller must close the result, since the destructor no longer will.
int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

vardex::Result<Socket> Socket::Listen(const std::string& host, uint16_t port, int backlog) {
  auto [addr, err] = Resolve(host, port);
  if (err) return {Socket(), err};
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return {Socket(), vardex::MakeError(Errno("socket"))};
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return {Socket(), vardex::MakeError(Errno(fmt::format("listen tcp {}:{}", host, port).c_str()))};
  if (::listen(s.fd_, backlog) != 0) return {Socket(), vardex::MakeError(Errno("listen"))};
  return {std::move(s), nullptr};
}

vardex::Result<Socket> Socket::Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  return Dial(host, port, timeout, nullptr);
}

vardex::Result<Socket> Socket::Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                                    const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  auto [addr, err] = Resolve(host, port);
  if (err) return {Socket(), err};
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return {Socket(), vardex::MakeError(Errno("socket"))};
  std::string what = fmt::format("dial tcp {}:{}", host, port);
  if (timeout.count() <= 0 && !stop) {
    int rc;
    do rc = ::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return {Socket(), vardex::MakeError(Errno(what.c_str()))};
  } else {
    // The old flags are put back after a successful connect, so the caller receives a blocking
    // socket.
    int flags = ::fcntl(s.fd_, F_GETFL);
    ::fcntl(s.fd_, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
      if (errno != EINPROGRESS) return {Socket(), vardex::MakeError(Errno(what.c_str()))};
      // Without a time-out the system's own connect time-out ends the wait.
      auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
      pollfd p{s.fd_, POLLOUT, 0};
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {Socket(), vardex::Errorf("{}: i/o timeout", what)};
        if (stop) {
          if (stop()) return {Socket(), vardex::Errorf("{}: operation canceled", what)};
          // Short waits let stop be asked about every 100 ms. Time left is worked out afresh from
          // the fixed deadline, so a limit of 250 ms gives waits of about 100, 100 and 50 ms.
          // Without a limit this cap also brings the huge remainder into the range of poll's int.
          left = std::min(left, std::chrono::milliseconds(100));
        }
        rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A 0 means this slice ran out and EINTR that a signal came; both go round to check the
        // deadline and stop again.
        if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
      }
      // A writable socket only says that the attempt is over; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (rc < 0 || soerr != 0) {
        errno = soerr ? soerr : errno;
        return {Socket(), vardex::MakeError(Errno(what.c_str()))};
      }
    }
    ::fcntl(s.fd_, F_SETFL, flags);
  }
  int one = 1;
  ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::move(s), nullptr};
}

vardex::Result<Socket> Socket::Accept() const {
  while (true) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {Socket(fd), nullptr};
    }
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return {Socket(), vardex::MakeError(Errno("accept"))};
  }
}

uint16_t Socket::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // After listening on port 0 this gives the port the kernel chose; 0 reports a failure.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

vardex::Error Socket::SendAll(const void* data, size_t size) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would by
    // default end the process. A call may take only part of the data, so the loop goes on with the
    // rest.
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vardex::MakeError(Errno("write"));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return nullptr;
}

vardex::Result<size_t> Socket::Recv(void* data, size_t size) const {
  while (true) {
    ssize_t n = ::recv(fd_, data, size, 0);
    // For a non-zero size, 0 means that the peer has finished sending.
    if (n >= 0) return {static_cast<size_t>(n), nullptr};
    if (errno == EINTR) continue;
    return {0, vardex::MakeError(Errno("read"))};
  }
}

vardex::Error Socket::RecvAll(void* data, size_t size) const {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    auto [n, err] = Recv(p, size);
    if (err) return err;
    if (n == 0) return vardex::MakeError("unexpected EOF");
    p += n;
    size -= n;
  }
  return nullptr;
}

void Socket::Shutdown() const {
  // The descriptor stays open, so a thread blocked in Recv wakes up while the number cannot be
  // reused before Close.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

vardex::Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  // The last colon splits, so "localhost:8080" gives "localhost" and 8080, and ":80" gives an
  // empty host.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, vardex::Errorf("address {}: missing port in address", address)};
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  // At most five digits keeps stoul from overflowing and throwing, and the digit test refuses
  // "+80", which stoul would accept. Values from 65536 to 99999 get through to the check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return {{}, vardex::Errorf("address {}: invalid port", address)};
  unsigned long p = std::stoul(port);
  if (p > 65535) return {{}, vardex::Errorf("address {}: invalid port", address)};
  return {{host, static_cast<uint16_t>(p)}, nullptr};
}

}  // namespace base
