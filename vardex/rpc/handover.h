// Handing objects and byte streams over by address: the owner listens on a
// single-use listener of the port range and serves its first (authenticated)
// connection; the receiver dials the address text.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/socket.h"
#include "vardex/io.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/server.h"

namespace vardex::rpc {

// A connection used as a byte source and sink (stream connections).
class SocketStream : public ByteSource, public ByteSink {
 public:
  explicit SocketStream(base::Socket sock) : sock_(std::move(sock)) {}
  Result<size_t> Read(void* data, size_t size) override;
  Error Write(const void* data, size_t size) override;
  // Ends the stream for the peer and wakes a blocked reader; the descriptor
  // is released with the object.
  Error Close() override;
  const base::Socket& Sock() const { return sock_; }

 private:
  base::Socket sock_;
};

// Copies source into sink with a large buffer until the source ends.
Result<uint64_t> CopyStream(ByteSink& sink, ByteSource& source);

// Set once; waited for with or without a deadline.
class Latch {
 public:
  void Set() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);
  bool WaitFor(std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

// Hands a server over on a new single-use listener and returns its address
// text at once; a thread serves the first connection and then closes the
// listener. Fails when no port of the range is free.
Result<std::string> ServeSingleConn(std::shared_ptr<Server> server);

// ServeSingleConn that also returns the listener, so a caller whose call
// failed can Shutdown() a hand-over that will never be dialled (freeing its
// port and thread); a listener already dialled is not affected.
struct HandOver {
  std::string address;
  std::shared_ptr<Listener> listener;
  // Set once the hand-over's connection has ended (or was never taken).
  std::shared_ptr<std::atomic<bool>> ended;
  // Abandons the hand-over unless its connection was taken.
  void Abandon() const {
    if (listener) listener->Shutdown();
  }
};
Result<HandOver> ServeSingleConnAbandonable(std::shared_ptr<Server> server);

// Copies one byte stream over the first connection of the listener, logging
// "%d bytes written for '%s'" (and the copy or accept error). Exactly one of
// sink and source is given: with a sink the connection is read into it, else
// the source is written into the connection, whose close ends the stream.
void ServeSingleCopy(const std::string& name, std::shared_ptr<Listener> listener, std::shared_ptr<ByteSink> sink,
                     std::shared_ptr<ByteSource> source);
// ServeSingleCopy on a thread of its own; the latch is set when it has ended.
std::shared_ptr<Latch> StartSingleCopy(const std::string& name, std::shared_ptr<Listener> listener,
                                       std::shared_ptr<ByteSink> sink, std::shared_ptr<ByteSource> source);

}  // namespace vardex::rpc
