// Checks that several builders' Prepare make alike. Each appends its
// problem to errs, so a builder calls them in its own order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "confbind/confbind.h"

namespace common {

// "MIN_KEY must be less than MAX_KEY" unless min is below max.
void CheckPortRange(uint64_t min, uint64_t max, std::string_view min_key, std::string_view max_key,
                    std::vector<vardex::Error>& errs);

// Parses raw into into; on failure appends "Failed parsing KEY: ..." and
// leaves into as it was.
void ParseDurationSetting(const std::string& raw, std::string_view key, confbind::Duration& into,
                          std::vector<vardex::Error>& errs);

// "KEY must be a plain file name (...)" unless name places its file in the
// output directory itself: no path separator, not . or .., no NUL.
void CheckPlainFileName(const std::string& name, std::string_view key, std::vector<vardex::Error>& errs);

// What Prepare returns for the problems it collected: null when there are
// none, else one MultiError of them in order.
vardex::Error Problems(std::vector<vardex::Error> errs);

}  // namespace common
