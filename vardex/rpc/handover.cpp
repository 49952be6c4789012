/*
 * Hands a served object or a byte stream to a peer through a listener that takes one connection.
 * The address is ready before anyone dials; a background thread then accepts and either runs a
 * Server on the connection or copies bytes one way. Callers learn of the end through a shared flag
 * or a Latch, both of which outlive whichever side finishes first.
 */
#include "vardex/rpc/handover.h"

#include <sys/socket.h>

#include <vector>

#include "base/log.h"
#include "vardex/rpc/pool.h"

namespace vardex::rpc {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

}  // namespace

Result<size_t> SocketStream::Read(void* data, size_t size) { return sock_.Recv(data, size); }

Error SocketStream::Write(const void* data, size_t size) { return sock_.SendAll(data, size); }

Error SocketStream::Close() {
  // Shuts down both directions but keeps the descriptor, so a Recv blocked on another thread wakes
  // and the number can't be reused under it.
  if (sock_.Valid()) ::shutdown(sock_.Fd(), SHUT_RDWR);
  return nullptr;
}

Result<uint64_t> CopyStream(ByteSink& sink, ByteSource& source) { return Copy(sink, source, kCopyBuffer); }

void Latch::Set() {
  {
    base::MutexLock lock(mu_);
    set_ = true;
  }
  cv_.NotifyAll();
}

void Latch::Wait() {
  base::MutexLock lock(mu_);
  // Testing set_ under the lock means a Set that came before the wait isn't missed.
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return set_; });
}

bool Latch::WaitFor(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return set_; });
}

Result<HandOver> ServeSingleConnAbandonable(std::shared_ptr<Server> server) {
  auto [listener, err] = ListenInRange();
  if (err) return {HandOver{}, err};
  HandOver h{listener->Address(), listener, std::make_shared<std::atomic<bool>>(false)};
  Go([listener = listener, server, ended = h.ended] {
    auto [conn, aerr] = listener->AcceptAuthenticated();
    // Without a connection the object is not served; the receiver's dial
    // (or its first call, once the listener is closed) fails.
    if (aerr) {
      listener->Close();
    } else {
      server->ServeConn(std::move(conn));
    }
    // Stored on both paths: after a failed accept, or once ServeConn has returned.
    ended->store(true);
  });
  return {h, nullptr};
}

Result<std::string> ServeSingleConn(std::shared_ptr<Server> server) {
  auto [h, err] = ServeSingleConnAbandonable(std::move(server));
  return {h.address, err};
}

void ServeSingleCopy(const std::string& name, std::shared_ptr<Listener> listener, std::shared_ptr<ByteSink> sink,
                     std::shared_ptr<ByteSource> source) {
  auto [conn, err] = listener->AcceptAuthenticated();
  if (err) {
    base::Logf("'{}' accept error: {}", name, err->Error());
    listener->Close();
    return;
  }
  SocketStream stream(std::move(conn));
  Result<uint64_t> copied;
  // A sink wins if both are given; with neither, nothing is copied and the connection just closes.
  if (sink) {
    copied = CopyStream(*sink, stream);
  } else if (source) {
    copied = CopyStream(stream, *source);
  }
  base::Logf("{} bytes written for '{}'", copied.value, name);
  if (copied.err) base::Logf("'{}' copy error: {}", name, copied.err->Error());
  // Closing after copying from a source is how the peer learns the end.
  stream.Close();
}

std::shared_ptr<Latch> StartSingleCopy(const std::string& name, std::shared_ptr<Listener> listener,
                                       std::shared_ptr<ByteSink> sink, std::shared_ptr<ByteSource> source) {
  auto done = std::make_shared<Latch>();
  // The captured copies keep the listener and streams alive until the copy ends. The latch is set
  // after a failed accept too, so it signals the end, not success.
  Go([name, listener, sink, source, done] {
    ServeSingleCopy(name, listener, sink, source);
    done->Set();
  });
  return done;
}

}  // namespace vardex::rpc
