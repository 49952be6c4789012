// The VMX file: key = "value" lines.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace vmware {

using VMXData = std::map<std::string, std::string>;

// Lines that hold no quoted value are skipped; a later key replaces an
// earlier one.
VMXData ParseVMX(const std::string& text);
// One `key = "value"` line per key in ascending byte order, unescaped.
std::string EncodeVMX(const VMXData& data);
// Creates or truncates path (0666 less the umask) and writes the data.
vardex::Error WriteVMX(const std::string& path, const VMXData& data);

// The built-in machine description, a text template over Name, GuestOS,
// DiskName and ISOPath.
extern const char* const kVMXBaseTemplate;

}  // namespace vmware
