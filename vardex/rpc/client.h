// The RPC client: one connection, calls from any number of threads at once,
// replies matched to calls by sequence number. The connection closes when the
// last owner of the client lets go of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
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
  Result<Value> Call(const std::string& method, const Value& args);
  // Whether the connection broke (every call fails from then on), as
  // opposed to a call the server failed.
  bool Broken();

 private:
  struct Pending;

  base::Socket sock_;
  FrameReader reader_;  // used only by the caller whose turn it is to read
  std::mutex write_mu_;
  std::mutex mu_;
  uint64_t next_seq_ = 1;
  std::map<uint64_t, Pending*> pending_;
  bool reading_ = false;
  uint64_t held_ = 0;  // what the replies read and not yet decoded cost (CheckBody)
  Error broken_;
};

}  // namespace vardex::rpc
