#include "stagerun/state_bag.h"

namespace stagerun {

void StateBag::Put(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[key] = std::move(value);
}

bool StateBag::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.count(key) != 0;
}

void StateBag::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.erase(key);
}

std::any StateBag::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

}  // namespace stagerun
