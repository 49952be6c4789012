// The keys of the VirtualBox builder's state bag, each with the type of its
// value: the shared ones and its own.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "builder/common/state_keys.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace virtualbox {

struct config;
class Driver;

using namespace common::keys;
inline constexpr auto kConfig = common::keys::kConfig<config>;

inline constexpr auto kDriver = common::keys::kDriver<Driver>;
inline constexpr stagerun::Key<std::string> kExportPath{"exportPath"};
inline constexpr stagerun::Key<std::string> kGuestAdditionsPath{"guest_additions_path"};
inline constexpr stagerun::Key<std::string> kISOPath{"iso_path"};
inline constexpr stagerun::Key<unsigned> kSSHHostPort{"sshHostPort"};
inline constexpr stagerun::Key<std::string> kVMName{"vmName"};

}  // namespace virtualbox
