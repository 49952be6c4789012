// The keys of the VirtualBox builder's state bag, each with the type of its
// value.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace virtualbox {

struct config;
class Driver;

namespace keys {

inline constexpr stagerun::Key<std::shared_ptr<vardex::Cache>> kCache{"cache"};
inline constexpr stagerun::Key<std::shared_ptr<vardex::Communicator>> kCommunicator{"communicator"};
inline constexpr stagerun::Key<std::shared_ptr<config>> kConfig{"config"};
inline constexpr stagerun::Key<std::shared_ptr<Driver>> kDriver{"driver"};
inline constexpr stagerun::Key<vardex::Error> kError{"error"};
inline constexpr stagerun::Key<std::string> kExportPath{"exportPath"};
inline constexpr stagerun::Key<std::string> kGuestAdditionsPath{"guest_additions_path"};
inline constexpr stagerun::Key<std::shared_ptr<vardex::Hook>> kHook{"hook"};
inline constexpr stagerun::Key<unsigned> kHTTPPort{"http_port"};
inline constexpr stagerun::Key<std::string> kISOPath{"iso_path"};
inline constexpr stagerun::Key<unsigned> kSSHHostPort{"sshHostPort"};
inline constexpr stagerun::Key<std::shared_ptr<vardex::Ui>> kUi{"ui"};
inline constexpr stagerun::Key<std::string> kVMName{"vmName"};

}  // namespace keys
}  // namespace virtualbox
