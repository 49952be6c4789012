#include "vardex/rpc/client.h"

#include "base/mutex.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc {

struct Client::Pending {
  base::CondVar cv;
  bool done = false;
  Frame reply;
  BodyCheck check;  // the reply's body, counted in held_ until it is decoded
  Error err;
};

Client::Client(base::Socket conn) : sock_(std::move(conn)), reader_(sock_) {}

Result<std::shared_ptr<Client>> Client::Dial(const std::string& address) {
  auto [conn, err] = DialAddress(address);
  if (err) return {nullptr, err};
  return {std::make_shared<Client>(std::move(conn)), nullptr};
}

bool Client::Broken() {
  base::MutexLock lock(mu_);
  return broken_ != nullptr;
}

Result<Value> Client::Call(const std::string& method, const Value& args) {
  Pending p;
  uint64_t seq;
  {
    base::MutexLock lock(mu_);
    if (broken_) return {Value(), broken_};
    seq = next_seq_++;
  }
  auto [frame, eerr] = EncodeFrame(FrameKind::kRequest, seq, method, args);
  if (eerr) return {Value(), eerr};
  {
    base::MutexLock lock(mu_);
    pending_[seq] = &p;
  }
  Error send_err;
  {
    base::MutexLock lock(write_mu_);
    send_err = sock_.SendAll(frame.data(), frame.size());
  }
  frame.clear();
  base::MutexLock lock(mu_);
  if (send_err) {
    pending_.erase(seq);
    if (!broken_) {
      broken_ = send_err;
      sock_.Shutdown();
    }
    return {Value(), broken_};
  }
  // Whoever waits and finds no reader reads for everyone: a lone caller
  // reads its own reply without any thread hand-off.
  while (!p.done) {
    if (reading_) {
      p.cv.Wait(lock);
      continue;
    }
    reading_ = true;
    lock.Unlock();
    Frame f;
    Error rerr = reader_.Read(&f);
    // A reply that would decode past its bound, alone or with the replies
    // not yet decoded, breaks the connection before anything is decoded.
    BodyCheck check;
    if (!rerr && f.kind == FrameKind::kReply) {
      check = CheckBody(f.body);
      if (check.bomb) rerr = check.err;
    }
    lock.Lock();
    reading_ = false;
    if (!rerr && held_ + check.cost > MaxDecodeInFlight())
      rerr = Errorf("rpc: the replies in flight on this connection would hold more than {} bytes", MaxDecodeInFlight());
    if (rerr) {
      if (!broken_) broken_ = rerr;
      sock_.Shutdown();
      for (auto& [s, q] : pending_) {
        q->done = true;
        q->err = broken_;
        if (q != &p) q->cv.NotifyOne();
      }
      pending_.clear();
      break;
    }
    auto it = pending_.find(f.seq);
    if (it == pending_.end()) continue;  // a reply nobody waits for
    Pending* q = it->second;
    pending_.erase(it);
    q->reply = std::move(f);
    q->check = check;
    held_ += check.cost;
    q->done = true;
    if (q != &p) q->cv.NotifyOne();
  }
  pending_.erase(seq);
  if (!reading_ && !pending_.empty()) pending_.begin()->second->cv.NotifyOne();
  lock.Unlock();

  if (p.err) return {Value(), p.err};
  if (p.reply.kind == FrameKind::kErrorReply) return {Value(), MakeError(std::move(p.reply.text))};
  if (p.reply.kind != FrameKind::kReply) return {Value(), MakeError("rpc: unexpected frame kind in reply")};
  Result<Value> result{Value(), p.check.err};
  if (!result.err) result = DecodeCheckedBody(p.reply.body);
  p.reply.body = std::string();
  lock.Lock();
  held_ -= p.check.cost;
  return result;
}

}  // namespace vardex::rpc
