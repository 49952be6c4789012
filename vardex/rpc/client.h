// The RPC client: one connection, calls from any number of threads at once,
// replies matched to calls by sequence number. The connection closes when the
// last owner of the client lets go of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/socket.h"
#include "base/value.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes an established (already authenticated) connection.
  explicit Client(base::Socket conn);
  // Dials an address text, sending the session token first.
  static Result<std::shared_ptr<Client>> Dial(const std::string& address);

  // Calls "Service.Operation" and waits for its reply. A failed call returns
  // the server's error text, or the connection's failure once it broke (then
  // every later call fails too).
  Result<Value> Call(const std::string& method, const Value& args) EXCLUDES(mu_, write_mu_);
  // Whether the connection broke (every call fails from then on), as
  // opposed to a call the server failed.
  bool Broken() EXCLUDES(mu_);

 private:
  struct Pending;

  base::Socket sock_;
  FrameReader reader_;    // used only by the caller whose turn it is to read
  base::Mutex write_mu_;  // one frame at a time on the socket
  base::Mutex mu_;
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  // A waiting call's Pending is touched under mu_ too.
  std::map<uint64_t, Pending*> pending_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = false;
  uint64_t held_ GUARDED_BY(mu_) = 0;  // what the replies read and not yet decoded cost (CheckBody)
  Error broken_ GUARDED_BY(mu_);
};

}  // namespace vardex::rpc
