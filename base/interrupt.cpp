/*
 * Turns signals into wake-ups for subscribed slots. The handler writes one byte to a pipe, a
 * detached thread reads it and calls Deliver on each live slot, and waiters take the pending flag
 * under the slot's own mutex. The hub holds slots weakly, so subscribers own them. Each public
 * entry point installs the pipe and thread first, because the handler depends on them.
 */
#include "base/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace base {
namespace {

int g_pipe_write = -1;

void OnInterrupt(int) {
  // The handler can run between a system call and its caller's look at errno, so the write must
  // not disturb it.
  int saved = errno;
  char b = 1;
  // A full pipe already holds a pending wake-up; dropping this byte is fine.
  ssize_t rc = ::write(g_pipe_write, &b, 1);
  (void)rc;
  errno = saved;
}

struct Hub {
  base::Mutex mu_;
  std::vector<std::weak_ptr<InterruptSlot>> slots GUARDED_BY(mu_);
  int pipe_read = -1;
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // never destroyed: the fan-out thread outlives main
  return *hub;
}

void FanOut(int fd);

void CatchSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, nullptr) != 0) Fatal("interrupt hub: sigaction failed");
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Fatal("interrupt hub: pipe failed");
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_pipe_write = fds[1];
    TheHub().pipe_read = fds[0];
    int rfd = fds[0];
    StartDetached([rfd] { FanOut(rfd); });
    // Comes last: the handler needs g_pipe_write set, and the reader should be there to serve it.
    CatchSignal(SIGINT);
  });
}

void FanOut(int fd) {
  char buf[64];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Each byte is one interrupt: 3 bytes read at once give 3 rounds, though a slot that nobody
    // empties meanwhile still holds just one.
    for (ssize_t i = 0; i < n; ++i) {
      std::vector<std::shared_ptr<InterruptSlot>> live;
      {
        auto& hub = TheHub();
        base::MutexLock lock(hub.mu_);
        // Locking a weak pointer both tests the slot and keeps it alive for delivery. Expired
        // entries aren't copied to kept, which is how dropped slots leave the list.
        std::vector<std::weak_ptr<InterruptSlot>> kept;
        for (auto& w : hub.slots) {
          if (auto s = w.lock()) {
            live.push_back(std::move(s));
            kept.push_back(w);
          }
        }
        hub.slots.swap(kept);
      }
      // Delivered after the hub's lock is released, so the hub's and a slot's mutex are never held
      // together here.
      for (auto& s : live) s->Deliver();
    }
  }
}

}  // namespace

bool InterruptSlot::Wait(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  if (!cv_.WaitFor(lock, timeout, [this]() REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

void InterruptSlot::Wait() {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return pending_; });
  pending_ = false;
}

bool InterruptSlot::WaitUnlessClosed() {
  base::MutexLock lock(mu_);
  // Either flag ends the wait, but the result comes from pending_ alone, so an interrupt wins over
  // a close. closed_ is never reset.
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return pending_ || closed_; });
  bool was = pending_;
  pending_ = false;
  return was;
}

void InterruptSlot::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  // Wakes all waiters, since one in plain Wait ignores closed_ and could otherwise use up the only
  // notification.
  cv_.NotifyAll();
}

bool InterruptSlot::Poll() {
  base::MutexLock lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

void InterruptSlot::Deliver() {
  {
    base::MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.NotifyAll();
}

std::shared_ptr<InterruptSlot> InterruptHub::Subscribe() {
  InstallOnce();
  auto slot = std::make_shared<InterruptSlot>();
  auto& hub = TheHub();
  base::MutexLock lock(hub.mu_);
  hub.slots.push_back(slot);
  return slot;
}

void InterruptHub::Install() { InstallOnce(); }

void InterruptHub::Raise() {
  InstallOnce();
  // Called as a plain function; the signal number is unused, so 0 will do.
  OnInterrupt(0);
}

void InterruptHub::Catch(int sig) {
  InstallOnce();
  CatchSignal(sig);
}

}  // namespace base
