// The state-bag keys every builder's steps share, each with the type of its
// value; a builder adds its own beside these.
#pragma once

#include <memory>

#include "base/error.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace common::keys {

// The run's copy of the builder's configuration record.
template <typename Config>
inline constexpr stagerun::Key<std::shared_ptr<const Config>> kConfig{"config"};

inline constexpr stagerun::Key<std::shared_ptr<vardex::Cache>> kCache{"cache"};
inline constexpr stagerun::Key<std::shared_ptr<vardex::Communicator>> kCommunicator{"communicator"};
inline constexpr stagerun::Key<vardex::Error> kError{"error"};
inline constexpr stagerun::Key<std::shared_ptr<vardex::Hook>> kHook{"hook"};
inline constexpr stagerun::Key<std::shared_ptr<vardex::Ui>> kUi{"ui"};

// The ISO builders': the driver Prepare made, and the guest file server's
// port (0: none).
template <typename Driver>
inline constexpr stagerun::Key<std::shared_ptr<Driver>> kDriver{"driver"};
inline constexpr stagerun::Key<unsigned> kHTTPPort{"http_port"};

}  // namespace common::keys

namespace common {

// The value under key, or T's empty value when there is none.
template <typename T>
T BagValue(const stagerun::Bag& state, stagerun::Key<T> key) {
  return state->Lookup(key).value_or(T{});
}

// The run's configuration record.
template <typename Config>
std::shared_ptr<const Config> BagConfig(const stagerun::Bag& state) {
  return BagValue(state, keys::kConfig<Config>);
}

}  // namespace common
