#include "vardex/rpc/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>

#include "base/mutex.h"
#include "base/thread.h"
#include "vardex/rpc/pool.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc {
namespace {

// Reads exactly the token's length within the deadline.
bool ReadToken(const base::Socket& conn, const std::string& token) {
  std::string got(token.size(), '\0');
  size_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTokenTimeoutMs);
  while (have < got.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn.Fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    auto [n, err] = conn.Recv(&got[have], got.size() - have);
    if (err || n == 0) return false;
    have += n;
  }
  return TokenEqual(got, token);
}

}  // namespace

bool TokenEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<std::shared_ptr<Listener>> Listener::Open(base::Socket sock) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return {nullptr, Errorf("listen tcp 127.0.0.1:{}: eventfd: {}", sock.LocalPort(), ::strerror(errno))};
  return {std::make_shared<Listener>(std::move(sock), wake), nullptr};
}

Listener::Listener(base::Socket sock, int wake) : sock_(std::move(sock)), port_(sock_.LocalPort()), wake_(wake) {
  // Accepts are driven by poll; a connection reset between poll and accept
  // must not block.
  ::fcntl(sock_.Fd(), F_SETFL, ::fcntl(sock_.Fd(), F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() { ::close(wake_); }

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Listener::Wake() const {
  uint64_t one = 1;
  ssize_t rc = ::write(wake_, &one, sizeof one);
  (void)rc;
}

void Listener::Close() { sock_.Close(); }

void Listener::Shutdown() {
  shut_ = true;
  Wake();
}

Result<base::Socket> Listener::AcceptAuthenticated() {
  const std::string& token = SessionToken();
  struct State {
    base::Mutex mu_;
    base::CondVar cv;
    // Connections whose token is still being read, oldest first, and the
    // checks still running (a closed connection's check ends soon after).
    std::list<std::shared_ptr<base::Socket>> checking GUARDED_BY(mu_);
    size_t live GUARDED_BY(mu_) = 0;
    bool done GUARDED_BY(mu_) = false;
    base::Socket winner GUARDED_BY(mu_);
  };
  auto state = std::make_shared<State>();
  auto self = shared_from_this();
  // Reads a new connection's token on a thread of its own.
  auto check = [&](int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto shared = std::make_shared<base::Socket>(fd);
    {
      base::MutexLock lock(state->mu_);
      // Past the cap the oldest waiter goes: a crowd of silent strangers
      // holds neither threads nor descriptors without bound.
      if (state->checking.size() >= kMaxTokenWaits) {
        state->checking.front()->Shutdown();
        state->checking.pop_front();
      }
      state->cv.Wait(lock, [&]() REQUIRES(state->mu_) { return state->live < kMaxTokenWaits; });
      state->checking.push_back(shared);
      ++state->live;
    }
    auto checked = [state, self, shared, token](bool ok) {
      bool won = false;
      {
        base::MutexLock lock(state->mu_);
        state->checking.remove(shared);
        --state->live;
        if (ok && !state->done) {
          state->done = true;
          state->winner = std::move(*shared);
          won = true;
        }
      }
      state->cv.NotifyAll();
      if (won) self->Wake();
    };
    if (!TryGo([shared, token, checked] { checked(ReadToken(*shared, token)); })) {
      shared->Shutdown();  // no thread to check it: refused
      checked(false);
    }
  };
  while (true) {
    {
      base::MutexLock lock(state->mu_);
      if (state->done) return {std::move(state->winner), nullptr};
    }
    if (shut_) {
      // A shut-down listener still hands out a connection whose token was
      // on its way: the peer has dialled and may already rely on it. That
      // includes connections still waiting in the backlog.
      while (true) {
        pollfd q{sock_.Fd(), POLLIN, 0};
        if (::poll(&q, 1, 0) <= 0) break;
        int fd = ::accept4(sock_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        if (token.empty()) return {base::Socket(fd), nullptr};
        check(fd);
      }
      base::MutexLock lock(state->mu_);
      state->cv.Wait(lock, [&]() REQUIRES(state->mu_) { return state->done || state->live == 0; });
      if (state->done) return {std::move(state->winner), nullptr};
      return {base::Socket(), MakeError("accept: use of closed network connection")};
    }
    pollfd p[2] = {{sock_.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {base::Socket(), Errorf("accept: poll: {}", ::strerror(errno))};
    }
    if (p[1].revents) {
      uint64_t n;
      ssize_t r = ::read(wake_, &n, sizeof n);
      (void)r;
      continue;
    }
    int fd = ::accept4(sock_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return {base::Socket(), Errorf("accept: {}", ::strerror(errno))};
    }
    // Once a connection is taken the listener stays open, keeping its port,
    // but accepts nothing more: later dials are never served.
    if (token.empty()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {base::Socket(fd), nullptr};
    }
    check(fd);
  }
}

Result<base::Socket> ListenLoopback(int port, int* errno_out, base::Socket* spare) {
  if (errno_out) *errno_out = 0;
  if (port < 0 || port > 65535) {
    if (errno_out) *errno_out = EINVAL;
    return {base::Socket(), Errorf("listen tcp 127.0.0.1:{}: invalid port", port)};
  }
  auto fail = [&](const char* what) {
    int e = errno;
    if (errno_out) *errno_out = e;
    return Result<base::Socket>{base::Socket(), Errorf("listen tcp 127.0.0.1:{}: {}: {}", port, what, ::strerror(e))};
  };
  base::Socket s;
  if (spare && spare->Valid()) {
    s = std::move(*spare);
  } else {
    s = base::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return fail("socket");
    int one = 1;
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = fail("bind");
    if (spare) *spare = std::move(s);  // still unbound: fit for the next port
    return err;
  }
  if (::listen(s.Fd(), 128) != 0) return fail("listen");
  return {std::move(s), nullptr};
}

namespace {

// Where the next search starts: the port after the one the last search took.
std::atomic<long> g_next_port{0};

// Failures that no other port can cure.
bool OutOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

Result<std::shared_ptr<Listener>> SearchPortRange(int min, int max) {
  // Numbers outside the valid ports can never be listened on.
  long lo = std::max(min, 0), hi = std::min(max, 65535);
  if (lo > hi) return {nullptr, nullptr};
  long width = hi - lo + 1;
  long start = g_next_port.load(std::memory_order_relaxed);
  if (start < lo || start > hi) start = lo;
  base::Socket spare;
  for (long i = 0; i < width; ++i) {
    long port = lo + (start - lo + i) % width;
    int e = 0;
    auto [sock, err] = ListenLoopback(static_cast<int>(port), &e, &spare);
    if (err) {
      if (OutOfResources(e)) return {nullptr, err};
      continue;
    }
    auto [l, lerr] = Listener::Open(std::move(sock));
    if (lerr) return {nullptr, lerr};
    g_next_port.store(port == hi ? lo : port + 1, std::memory_order_relaxed);
    return {l, nullptr};
  }
  return {nullptr, nullptr};
}

void SearchAbove(int port) { g_next_port.store(static_cast<long>(port) + 1, std::memory_order_relaxed); }

std::shared_ptr<Listener> NetListenerInRange(int min, int max) { return SearchPortRange(min, max).value; }

Result<std::shared_ptr<Listener>> ListenInRange() {
  auto [l, err] = SearchPortRange(PortRangeMin(), PortRangeMax());
  if (err) return {nullptr, err};
  if (!l) return {nullptr, Errorf("no free port between {} and {}", PortRangeMin(), PortRangeMax())};
  return {l, nullptr};
}

Result<base::Socket> DialAddress(const std::string& address) {
  auto [hp, err] = base::SplitHostPort(address);
  if (err) return {base::Socket(), err};
  // A plugin's address line has no host: it listens on the loopback address.
  auto [conn, derr] = base::Socket::Dial(hp.first.empty() ? "127.0.0.1" : hp.first, hp.second);
  if (derr) return {base::Socket(), derr};
  const std::string& token = SessionToken();
  if (!token.empty()) {
    if (auto serr = conn.SendAll(token.data(), token.size())) return {base::Socket(), serr};
  }
  return {std::move(conn), nullptr};
}

}  // namespace vardex::rpc
