#include "vardex/rpc/server.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "vardex/rpc/pool.h"
#include "vardex/rpc/settings.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
namespace {

struct ServerConn {
  ServerConn(std::shared_ptr<const Server> s, base::Socket c)
      : server(std::move(s)), sock(std::move(c)), reader(sock) {}

  std::shared_ptr<const Server> server;
  base::Socket sock;
  FrameReader reader;  // used only by the thread whose turn it is to read
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  int calls = 0;        // calls read and not yet answered
  bool parked = false;  // reading waits until a call ends

  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  void Send(const std::string& frame) {
    std::lock_guard lock(write_mu);
    (void)sock.SendAll(frame.data(), frame.size());  // a broken connection ends at the reader
  }
};

void Call(const std::shared_ptr<ServerConn>& c, Frame& f) {
  Result<Value> result;
  if (f.kind != FrameKind::kRequest) {
    result.err = MakeError("unexpected frame kind");
  } else {
    auto [args, err] = DecodeBody(f.body);
    f.body.clear();
    if (err) {
      result.err = err;
    } else {
      result = c->server->Dispatch(f.text, args);
    }
  }
  if (!result.err) {
    auto [frame, err] = EncodeFrame(FrameKind::kReply, f.seq, {}, result.value);
    if (!err) {
      c->Send(frame);
      return;
    }
    result.err = err;
  }
  c->Send(EncodeBareFrame(FrameKind::kErrorReply, f.seq, result.err->Error()));
}

// Leader/follower: the thread that reads a request hands the reading on to
// another thread before it runs the call, so the call runs on a thread of its
// own and the reply goes out from the same thread without a hand-off. With
// kMaxCallsInFlight calls running nobody reads: the peer's writes back up
// until the first call to end takes the reading up again.
void ReaderTurn(std::shared_ptr<ServerConn> c) {
  while (true) {
    Frame f;
    if (auto err = c->reader.Read(&f)) {
      c->sock.Shutdown();
      c->End();
      return;
    }
    bool hand_on;
    {
      std::lock_guard lock(c->mu);
      hand_on = ++c->calls < kMaxCallsInFlight;
      c->parked = !hand_on;
    }
    if (hand_on && !TryGo([c] { ReaderTurn(c); })) {
      // No thread to read on: refuse this call and go on reading here.
      {
        std::lock_guard lock(c->mu);
        --c->calls;
      }
      c->Send(EncodeBareFrame(FrameKind::kErrorReply, f.seq, ThreadStartError().what()));
      continue;
    }
    Call(c, f);
    std::lock_guard lock(c->mu);
    --c->calls;
    if (!c->parked) return;
    c->parked = false;
  }
}

}  // namespace

Server::Server() : catch_exceptions_(CatchHandlerExceptions()) {}

void Server::Handle(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }

Result<Value> Server::Dispatch(const std::string& method, const Value& args) const {
  auto it = handlers_.find(method);
  if (it == handlers_.end()) {
    auto dot = method.find('.');
    if (dot == std::string::npos) return {Value(), Errorf("rpc: service/method request ill-formed: {}", method)};
    return {Value(), Errorf("rpc: can't find method {}", method)};
  }
  try {
    return it->second(args);
  } catch (const ThreadStartError& e) {
    // A shortage of threads fails the call, never the process.
    return {Value(), MakeError(e.what())};
  } catch (const std::exception& e) {
    if (!catch_exceptions_) throw;
    return {Value(), MakeError(e.what())};
  } catch (...) {
    if (!catch_exceptions_) throw;
    return {Value(), MakeError("unknown exception in " + method)};
  }
}

void Server::ServeConn(base::Socket conn) {
  auto c = std::make_shared<ServerConn>(shared_from_this(), std::move(conn));
  if (!TryGo([c] { ReaderTurn(c); })) {
    c->sock.Shutdown();  // no thread to serve it: the peer sees the end
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->ended; });
}

}  // namespace vardex::rpc
