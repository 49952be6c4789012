/*
 * Runs tasks on detached threads and reuses those that fall idle. TryGo queues a task only when an
 * idle worker is left over for it, and otherwise starts a new thread, whose Worker runs the task
 * and then waits for more. One mutex guards both the queue and the idle count, so the two are
 * compared as one step.
 */
#include "vardex/rpc/pool.h"

#include <atomic>
#include <chrono>
#include <deque>

#include "base/mutex.h"
#include "base/thread.h"

namespace vardex::rpc {
namespace {

// Idle threads linger this long before they end.
constexpr auto kIdleLife = std::chrono::seconds(30);

std::atomic<bool> g_fail{false};
thread_local int t_starts_left = -1;

struct Pool {
  base::Mutex mu_;
  base::CondVar cv;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu_);
  size_t idle GUARDED_BY(mu_) = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: workers outlive main
  return *pool;
}

void Worker(std::function<void()> first) {
  first();
  // Drops what the task captured before the thread idles, which may last 30 seconds.
  first = nullptr;
  auto& pool = ThePool();
  base::MutexLock lock(pool.mu_);
  while (true) {
    ++pool.idle;
    bool got = pool.cv.WaitFor(lock, kIdleLife, [&]() REQUIRES(pool.mu_) { return !pool.tasks.empty(); });
    --pool.idle;
    if (!got) return;
    auto task = std::move(pool.tasks.front());
    pool.tasks.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace

bool TryGo(std::function<void()> task) {
  if (g_fail.load()) return false;
  if (t_starts_left == 0) return false;
  if (t_starts_left > 0) --t_starts_left;
  auto& pool = ThePool();
  {
    base::MutexLock lock(pool.mu_);
    // Queued tasks have already claimed an idle worker each: with 2 idle and 1 queued, 2 > 1
    // admits one more; then 2 > 2 fails and a new thread starts.
    if (pool.idle > pool.tasks.size()) {
      pool.tasks.push_back(std::move(task));
      // Woken after the unlock, the worker does not block again on the mutex.
      lock.Unlock();
      pool.cv.NotifyOne();
      return true;
    }
  }
  return base::TryStartDetached([task = std::move(task)]() mutable { Worker(std::move(task)); });
}

bool ThreadAvailable() {
  if (g_fail.load()) return false;
  auto& pool = ThePool();
  {
    base::MutexLock lock(pool.mu_);
    if (pool.idle > pool.tasks.size()) return true;
  }
  return TryGo([] {});
}

void SetThreadsFailForTest(bool on) { g_fail.store(on); }

void SetThreadsFailAfterForTest(int starts) { t_starts_left = starts < 0 ? -1 : starts; }

void Go(std::function<void()> task) {
  if (!TryGo(std::move(task))) throw ThreadStartError();
}

}  // namespace vardex::rpc
