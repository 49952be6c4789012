#include "vardex/rpc/server.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread.h"

#include "vardex/rpc/pool.h"
#include "vardex/rpc/settings.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
namespace {

struct ServerConn;

// Whose turn it is to read, in the low two bits of ServerConn::turn; the
// rest counts the calls run under watch, so a hand-on meant for one of them
// never takes the turn from a later one.
enum Turn : uint64_t {
  kReading = 0,   // the turn's owner reads or is about to
  kWatched = 1,   // the owner runs a call; a frame that comes hands the reading on
  kHandedOn = 2,  // another thread took the reading over
};

// One thread per process watches the connections whose reader runs a call:
// the reading is handed to another thread only when the peer sends while a
// call runs, so a lone call costs no thread hand-off.
class Watcher {
 public:
  static Watcher& The() {
    static Watcher* w = new Watcher;  // never destroyed: its thread outlives main
    return *w;
  }
  // Registers a connection (disarmed); false when there is no watcher.
  bool Add(const std::shared_ptr<ServerConn>& c, uint64_t* id) EXCLUDES(mu_);
  void Remove(uint64_t id, int fd) EXCLUDES(mu_);
  bool Arm(uint64_t id, int fd, bool on);

 private:
  Watcher() {
    pthread_atfork(nullptr, nullptr, [] { The().ForkedChild(); });
  }
  bool Start() REQUIRES(mu_);
  void Run(int ep) EXCLUDES(mu_);
  // The child has this one thread; a thread of the parent may have held mu_
  // at the fork, so it is not taken.
  void ForkedChild() NO_THREAD_SAFETY_ANALYSIS {
    // The thread stayed behind in the parent.
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
    failed_ = false;
    conns_.clear();
  }

  base::Mutex mu_;
  // Set under mu_ before the first connection is registered; Arm, for a
  // registered connection, reads it without the lock.
  std::atomic<int> ep_{-1};
  bool failed_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, std::weak_ptr<ServerConn>> conns_ GUARDED_BY(mu_);
};

struct ServerConn {
  ServerConn(std::shared_ptr<const Server> s, base::Socket c)
      : server(std::move(s)), sock(std::move(c)), reader(sock) {}
  ~ServerConn() {
    if (watch_id) Watcher::The().Remove(watch_id, sock.Fd());
  }

  std::shared_ptr<const Server> server;
  base::Socket sock;
  FrameReader reader;     // used only by the thread whose turn it is to read
  base::Mutex write_mu_;  // one frame at a time on the socket
  base::Mutex mu_;
  base::CondVar cv;
  bool ended GUARDED_BY(mu_) = false;
  int calls GUARDED_BY(mu_) = 0;        // calls read and not yet answered
  uint64_t held GUARDED_BY(mu_) = 0;    // what those calls' bodies and values cost (CheckBody)
  bool parked GUARDED_BY(mu_) = false;  // reading waits until a call ends
  uint64_t watch_id = 0;                // 0: not watched, every call hands the reading on
  std::atomic<uint64_t> turn{kReading};

  void End() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      ended = true;
    }
    cv.NotifyAll();
  }

  void Send(const std::string& frame) EXCLUDES(write_mu_) {
    base::MutexLock lock(write_mu_);
    (void)sock.SendAll(frame.data(), frame.size());  // a broken connection ends at the reader
  }
};

// Runs one call and returns its reply frame; check is its body's.
std::string Call(const std::shared_ptr<ServerConn>& c, Frame& f, const BodyCheck& check) {
  Result<Value> result;
  if (f.kind != FrameKind::kRequest) {
    result.err = MakeError("unexpected frame kind");
  } else if (check.err) {
    result.err = check.err;
  } else {
    auto [args, err] = DecodeCheckedBody(f.body);
    f.body = std::string();  // its memory is not kept while the call runs
    if (err) {
      result.err = err;
    } else {
      result = c->server->Dispatch(f.text, args);
    }
  }
  if (!result.err) {
    auto [frame, err] = EncodeFrame(FrameKind::kReply, f.seq, {}, result.value);
    if (!err) return std::move(frame);
    result.err = err;
  }
  return EncodeBareFrame(FrameKind::kErrorReply, f.seq, result.err->Error());
}

// Leader/follower: the thread that reads a request runs the call and sends
// its reply. The reading passes to another thread while the call runs, at
// once when more frames are buffered, else when the watcher sees the peer
// send; so calls on one connection overlap, each on a thread of its own. With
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
    // What the body would decode to is bounded before it is decoded: a
    // bomb, alone or with the calls already in flight, ends the connection
    // (its call told why), so the process stays small.
    BodyCheck check;
    if (f.kind == FrameKind::kRequest) check = CheckBody(f.body);
    Error refused = check.bomb ? check.err : nullptr;
    bool hand_on = false;
    {
      base::MutexLock lock(c->mu_);
      if (!refused && c->held + check.cost > MaxDecodeInFlight()) {
        refused =
            Errorf("rpc: the calls in flight on this connection would hold more than {} bytes", MaxDecodeInFlight());
      }
      if (!refused) {
        c->held += check.cost;
        hand_on = ++c->calls < kMaxCallsInFlight;
        c->parked = !hand_on;
      }
    }
    if (refused) {
      c->Send(EncodeBareFrame(FrameKind::kErrorReply, f.seq, refused->Error()));
      c->sock.Shutdown();
      c->End();
      return;
    }
    bool watched = false;
    uint64_t mine = 0;
    if (hand_on) {
      bool have_thread;
      if (c->watch_id && !c->reader.Buffered()) {
        // A thread must be there to take the reading over, as if it were
        // handed on now; most calls end before it is needed. (Frames already
        // in the buffer would never wake the watcher.)
        have_thread = ThreadAvailable();
        if (have_thread) {
          mine = ((c->turn.load() >> 2) + 1) << 2 | kWatched;
          c->turn.store(mine);
          watched = Watcher::The().Arm(c->watch_id, c->sock.Fd(), true);
          if (!watched) {
            c->turn.store(mine & ~uint64_t{3});
            have_thread = TryGo([c] { ReaderTurn(c); });
          }
        }
      } else {
        have_thread = TryGo([c] { ReaderTurn(c); });
      }
      if (!have_thread) {
        // No thread to read on: refuse this call and go on reading here.
        {
          base::MutexLock lock(c->mu_);
          --c->calls;
          c->held -= check.cost;
        }
        c->Send(EncodeBareFrame(FrameKind::kErrorReply, f.seq, ThreadStartError().what()));
        continue;
      }
    }
    std::string reply = Call(c, f, check);
    bool read_on = false;
    // The watch ends before the reply goes out: the peer's next call, sent
    // on the reply, then finds this thread reading and wakes no other.
    if (watched && c->turn.compare_exchange_strong(mine, mine & ~uint64_t{3})) {
      (void)Watcher::The().Arm(c->watch_id, c->sock.Fd(), false);
      read_on = true;  // nobody took the reading over
    }
    c->Send(reply);
    reply = std::string();
    base::MutexLock lock(c->mu_);
    --c->calls;
    c->held -= check.cost;
    if (read_on) continue;
    if (!c->parked) return;
    c->parked = false;
  }
}

bool Watcher::Start() {
  if (ep_ >= 0) return true;
  if (failed_) return false;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;  // every call hands the reading on instead
  if (!base::TryStartDetached([this, ep] { Run(ep); })) {
    ::close(ep);
    failed_ = true;
    return false;
  }
  ep_ = ep;
  return true;
}

bool Watcher::Add(const std::shared_ptr<ServerConn>& c, uint64_t* id) {
  base::MutexLock lock(mu_);
  if (!Start()) return false;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // disarmed
  ev.data.u64 = next_id_;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c->sock.Fd(), &ev) != 0) return false;
  *id = next_id_++;
  conns_[*id] = c;
  return true;
}

void Watcher::Remove(uint64_t id, int fd) {
  base::MutexLock lock(mu_);
  if (conns_.erase(id) && ep_ >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

bool Watcher::Arm(uint64_t id, int fd, bool on) {
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT : EPOLLONESHOT;
  ev.data.u64 = id;
  return ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Watcher::Run(int ep) {
  epoll_event evs[64];
  while (true) {
    int n = ::epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<ServerConn> c;
      {
        base::MutexLock lock(mu_);
        uint64_t id = evs[i].data.u64;  // a copy: the member of the packed event is misaligned
        auto it = conns_.find(id);
        if (it != conns_.end()) c = it->second.lock();
      }
      if (!c) continue;
      uint64_t watched = c->turn.load();
      if ((watched & 3) != kWatched) continue;  // the call ended first
      // The new thread takes the turn unless the call ended meanwhile. With
      // no thread the frame waits until the call ends and its thread reads.
      (void)TryGo([c, watched] {
        uint64_t want = watched;
        if (c->turn.compare_exchange_strong(want, (watched & ~uint64_t{3}) | kHandedOn)) ReaderTurn(c);
      });
    }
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
  uint64_t id = 0;
  if (Watcher::The().Add(c, &id)) c->watch_id = id;
  if (!TryGo([c] { ReaderTurn(c); })) {
    c->sock.Shutdown();  // no thread to serve it: the peer sees the end
    return;
  }
  base::MutexLock lock(c->mu_);
  c->cv.Wait(lock, [&]() REQUIRES(c->mu_) { return c->ended; });
}

}  // namespace vardex::rpc
