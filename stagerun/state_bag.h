// The state bag that one builder run shares between its steps, the runner
// and the pause callback. Every access takes the bag's own lock; the values
// stored in it are not protected by that lock.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/mutex.h"

namespace stagerun {

// A key together with the type of its value. Steps that use named keys
// fail to compile on a misspelt key or a value of another type.
template <typename T>
struct Key {
  const char* name;
};

// Keys the runner writes (the value is always true); tested by presence.
inline constexpr Key<bool> kCancelled{"cancelled"};
inline constexpr Key<bool> kHalted{"halted"};

class StateBag {
 public:
  template <typename T>
  void Put(Key<T> key, std::type_identity_t<T> value) {
    Put(std::string(key.name), std::any(std::move(value)));
  }
  template <typename T>
  std::optional<T> Lookup(Key<T> key) const {
    return Lookup<T>(std::string(key.name));
  }
  template <typename T>
  bool Has(Key<T> key) const {
    return Has(std::string(key.name));
  }
  template <typename T>
  void Remove(Key<T> key) {
    Remove(std::string(key.name));
  }
  // Waits until the key is present or d has passed; true when present.
  template <typename T>
  bool WaitFor(Key<T> key, std::chrono::nanoseconds d) const {
    return WaitFor(std::string(key.name), d);
  }

  void Put(const std::string& key, std::any value);
  bool Has(const std::string& key) const;
  void Remove(const std::string& key);
  // The stored value, empty when absent.
  std::any Get(const std::string& key) const;
  bool WaitFor(const std::string& key, std::chrono::nanoseconds d) const;

  // The value when present and of type T.
  template <typename T>
  std::optional<T> Lookup(const std::string& key) const {
    std::any value = Get(key);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    return std::nullopt;
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar put_;  // told of every Put
  std::map<std::string, std::any> values_ GUARDED_BY(mu_);
};

using Bag = std::shared_ptr<StateBag>;

}  // namespace stagerun
