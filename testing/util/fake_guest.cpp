/*
 * Listens on a loopback port the system picks and lets a background thread drop or keep whatever
 * connects, never sending a byte. That thread and the test share the count and the kept sockets
 * under mu_.
 */
#include "testing/util/fake_guest.h"

#include <poll.h>

#include "base/mutex.h"
#include "base/thread.h"

namespace vtest {

FakeGuest::FakeGuest(Mode mode) {
  auto [listener, err] = base::Socket::Listen("127.0.0.1", 0);
  if (err) base::Fatal(err->Error());
  port_ = listener.LocalPort();
  if (mode == Mode::kClosed) return;  // the port is free again once listener goes
  listener_ = std::make_shared<base::Socket>(std::move(listener));
  thread_ = std::thread([this, mode] {
    while (true) {
      auto [conn, aerr] = listener_->Accept();
      if (aerr) return;
      base::MutexLock lock(mu_);
      ++accepted_;
      if (mode == Mode::kSilent) held_.push_back(std::make_shared<base::Socket>(std::move(conn)));
    }
  });
}

FakeGuest::~FakeGuest() {
  // Shutdown makes the blocked Accept fail, the loop's one way out; without it join would wait
  // forever.
  if (listener_) listener_->Shutdown();
  if (thread_.joinable()) thread_.join();
}

int FakeGuest::Accepted() {
  base::MutexLock lock(mu_);
  return accepted_;
}

bool FakeGuest::Ended(size_t i, std::chrono::milliseconds limit) {
  std::shared_ptr<base::Socket> conn;
  {
    base::MutexLock lock(mu_);
    if (i >= held_.size()) return false;
    // The copied pointer keeps the socket alive after mu_ is released, so the accept thread is not
    // held up while this polls.
    conn = held_[i];
  }
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{conn->Fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto [n, err] = conn->Recv(buf, sizeof buf);
    if (err || n == 0) return true;
  }
  return false;
}

}  // namespace vtest
