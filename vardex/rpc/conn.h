// Listeners of the port range and authenticated connections. Every listener
// binds 127.0.0.1. When a session token is set (settings.h), every dial sends
// it first and every accept waits for it: a connection with a wrong, short or
// late token is closed and the listener goes on waiting.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/socket.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Takes a listening socket; fails (closing it) when the descriptor that
  // wakes its accepts cannot be had.
  static Result<std::shared_ptr<Listener>> Open(base::Socket sock);
  Listener(base::Socket sock, int wake);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>": what a peer dials.
  std::string Address() const;
  // Accepts the first connection that presents the session token. The token
  // is checked off the accept loop, so a slow stranger holds up no one.
  // Once a connection is taken the listener accepts nothing more; it keeps
  // its port until destroyed. Call it once.
  Result<base::Socket> AcceptAuthenticated();
  // Makes a waiting or later AcceptAuthenticated fail (after handing out a
  // connection whose token was already on its way); the port stays taken
  // until the listener is destroyed.
  void Shutdown();
  // Closes the listening socket once AcceptAuthenticated has returned
  // without a connection: connections still waiting in the backlog are
  // refused instead of waiting for an accept that never comes.
  void Close();

 private:
  void Wake() const;

  base::Socket sock_;
  uint16_t port_;
  int wake_;
  std::atomic<bool> shut_{false};
};

// Listens on 127.0.0.1:port (SO_REUSEADDR, as the listeners of other
// platforms do, so ports in TIME_WAIT can be reused). errno_out receives the
// failure's errno. A search through ports passes the same spare to each
// try: a socket whose bind failed is kept there for the next port, so a
// busy port costs one call instead of four.
Result<base::Socket> ListenLoopback(int port, int* errno_out = nullptr, base::Socket* spare = nullptr);

// A port from min up to max (inclusive) that can be listened on; null when
// none. The search starts above the port the process's last search took
// (at min when that lies outside the range) and wraps around, trying each
// port of the range at most once, so it costs about one bind while ports
// are free. A port that cannot be bound moves on to the next one; running
// out of descriptors ends the search (the error says so).
Result<std::shared_ptr<Listener>> SearchPortRange(int min, int max);
// Later searches start above port, as if a search had taken it.
void SearchAbove(int port);
// SearchPortRange without its error.
std::shared_ptr<Listener> NetListenerInRange(int min, int max);
// SearchPortRange over the process's port range, or an error naming it.
Result<std::shared_ptr<Listener>> ListenInRange();

// Dials an address text and sends the session token.
Result<base::Socket> DialAddress(const std::string& address);

// Constant-time comparison of two texts of the same length.
bool TokenEqual(const std::string& a, const std::string& b);

}  // namespace vardex::rpc
