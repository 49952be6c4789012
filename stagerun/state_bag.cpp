/*
 * Keeps the bag's values in a map under one mutex and lets threads wait for a key to appear.
 */
#include "stagerun/state_bag.h"
#include "base/mutex.h"

#include <algorithm>

namespace stagerun {

void StateBag::Put(const std::string& key, std::any value) {
  base::MutexLock lock(mu_);
  values_[key] = std::move(value);
  // Wakes all waiters, since they share put_ whatever key each waits for.
  put_.NotifyAll();
}

bool StateBag::Has(const std::string& key) const {
  base::MutexLock lock(mu_);
  return values_.count(key) != 0;
}

void StateBag::Remove(const std::string& key) {
  base::MutexLock lock(mu_);
  values_.erase(key);
}

std::any StateBag::Get(const std::string& key) const {
  base::MutexLock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

bool StateBag::WaitFor(const std::string& key, std::chrono::nanoseconds d) const {
  // A century stands for "for ever", so the deadline cannot overflow.
  d = std::min<std::chrono::nanoseconds>(d, std::chrono::hours(24 * 365 * 100));
  base::MutexLock lock(mu_);
  // The predicate ignores Puts of other keys, and a key already present returns true at once.
  return put_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return values_.count(key) != 0; });
}

}  // namespace stagerun
