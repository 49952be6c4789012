// Box writing shared by the provider packagers: metadata.json and the
// gzip-compressed tar of a working directory.
#pragma once

#include <string>

#include "base/error.h"
#include "base/value.h"

namespace drifter {

// Writes dir/metadata.json: compact JSON and one line feed.
vardex::Error WriteMetadata(const std::string& dir, const vardex::Value& contents);

// Packs every regular file under dir, walked depth-first in byte order of
// names, into the box file dst (one gzip member holding a ustar archive).
vardex::Error DirToBox(const std::string& dst, const std::string& dir);

}  // namespace drifter
