/*
 * These checks append worded problems to the caller's list instead of stopping at the first, so
 * one call of a builder's Prepare can report several. Problems then turns the list into the one
 * error, or null, that is returned.
 */
#include "builder/common/config_checks.h"

#include "text/duration.h"

namespace common {

void CheckPortRange(uint64_t min, uint64_t max, std::string_view min_key, std::string_view max_key,
                    std::vector<vardex::Error>& errs) {
  // Equal bounds are refused too: 8000 and 8000 adds the problem, 8000 and 8001 does not.
  if (min >= max) errs.push_back(vardex::Errorf("{} must be less than {}", min_key, max_key));
}

void ParseDurationSetting(const std::string& raw, std::string_view key, confbind::Duration& into,
                          std::vector<vardex::Error>& errs) {
  auto [d, err] = text::ParseDuration(raw);
  if (err)
    errs.push_back(vardex::Errorf("Failed parsing {}: {}", key, err->Error()));
  else
    into = d;
}

void CheckPlainFileName(const std::string& name, std::string_view key, std::vector<vardex::Error>& errs) {
  // The dot names are compared whole, so "..iso" passes while ".." is refused.
  if (name.find('/') == std::string::npos && name != "." && name != ".." && name.find('\0') == std::string::npos)
    return;
  errs.push_back(vardex::Errorf("{} must be a plain file name (no path separator, not . or ..)", key));
}

vardex::Error Problems(std::vector<vardex::Error> errs) {
  if (errs.empty()) return nullptr;
  return std::make_shared<vardex::MultiError>(std::move(errs));
}

}  // namespace common
