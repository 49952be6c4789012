// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (libstdc++'s are not annotated), and
// the annotation macros. Other compilers see plain standard types.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Bump() EXCLUDES(mu_) { base::MutexLock lock(mu_); ++count_; }
//
// A predicate that reads guarded members says so, since the analysis checks
// a lambda's body on its own: `cv_.Wait(lock, [&]() REQUIRES(mu_) { ... })`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define VARDEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARDEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VARDEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VARDEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VARDEX_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VARDEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VARDEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARDEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VARDEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VARDEX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

template <class CV>
class BasicCondVar;
class MutexLock;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex from construction to destruction; Unlock and Lock let a
// scope drop it for a while (around a call out, say).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  template <class CV>
  friend class BasicCondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits take the scope's MutexLock, held on entry and again on return. The
// waits themselves are outside the analysis: it cannot see that the lock is
// given up and taken back inside.
template <class CV>
class BasicCondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS { cv_.wait(lock.lock_); }
  template <class Pred>
  void Wait(MutexLock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(pred));
  }
  // CondVarAny only: wakes when stop is requested too; returns pred() as it
  // stands then.
  template <class Pred>
  bool Wait(MutexLock& lock, std::stop_token stop, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(lock.lock_, std::move(stop), std::move(pred));
  }
  // False when the time ran out before pred() turned true.
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout,
               Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline)
      NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, std::move(pred));
  }

 private:
  CV cv_;
};

using CondVar = BasicCondVar<std::condition_variable>;
using CondVarAny = BasicCondVar<std::condition_variable_any>;

}  // namespace base
