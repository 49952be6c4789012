// The state-bag keys of one VMware run; a misspelt key does not compile.
#pragma once

#include "stagerun/state_bag.h"

namespace vmware {

inline constexpr const char* kCache = "cache";
inline constexpr const char* kConfig = "config";
inline constexpr const char* kDriver = "driver";
inline constexpr const char* kHook = "hook";
inline constexpr const char* kUi = "ui";
inline constexpr const char* kISOPath = "iso_path";
inline constexpr const char* kVMXPath = "vmx_path";
inline constexpr const char* kHTTPPort = "http_port";
inline constexpr const char* kVNCPort = "vnc_port";
inline constexpr const char* kCommunicator = "communicator";
inline constexpr const char* kError = "error";
using stagerun::kCancelled;
using stagerun::kHalted;

}  // namespace vmware
