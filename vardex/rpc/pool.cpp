#include "vardex/rpc/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.h"

namespace vardex::rpc {
namespace {

// Idle threads linger this long before they end.
constexpr auto kIdleLife = std::chrono::seconds(30);

std::atomic<bool> g_fail{false};
thread_local int t_starts_left = -1;

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: workers outlive main
  return *pool;
}

void Worker(std::function<void()> first) {
  first();
  first = nullptr;
  auto& pool = ThePool();
  std::unique_lock lock(pool.mu);
  while (true) {
    ++pool.idle;
    bool got = pool.cv.wait_for(lock, kIdleLife, [&] { return !pool.tasks.empty(); });
    --pool.idle;
    if (!got) return;
    auto task = std::move(pool.tasks.front());
    pool.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

bool TryGo(std::function<void()> task) {
  if (g_fail.load()) return false;
  if (t_starts_left == 0) return false;
  if (t_starts_left > 0) --t_starts_left;
  auto& pool = ThePool();
  {
    std::unique_lock lock(pool.mu);
    if (pool.idle > pool.tasks.size()) {
      pool.tasks.push_back(std::move(task));
      // Woken after the unlock, the worker does not block again on the mutex.
      lock.unlock();
      pool.cv.notify_one();
      return true;
    }
  }
  return base::TryStartDetached([task = std::move(task)]() mutable { Worker(std::move(task)); });
}

bool ThreadAvailable() {
  if (g_fail.load()) return false;
  auto& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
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
