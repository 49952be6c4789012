// The keys of the VMware builder's state bag, each with the type of its
// value: the shared ones and its own.
#pragma once

#include <memory>
#include <string>

#include "builder/common/state_keys.h"
#include "stagerun/state_bag.h"

namespace vmware {

struct config;
class Driver;

using namespace common::keys;
inline constexpr auto kConfig = common::keys::kConfig<config>;

inline constexpr auto kDriver = common::keys::kDriver<Driver>;
inline constexpr stagerun::Key<std::string> kISOPath{"iso_path"};
inline constexpr stagerun::Key<std::string> kVMXPath{"vmx_path"};
inline constexpr stagerun::Key<unsigned> kVNCPort{"vnc_port"};
using stagerun::kCancelled;
using stagerun::kHalted;

}  // namespace vmware
