// The generic configuration value: null, boolean, number (always a double),
// text, list or map. Maps iterate in sorted key order.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/error.h"

namespace vardex {

using Value = nlohmann::json;

// Values nest at most this deep (a map or list counts as one level).
inline constexpr int kMaxValueDepth = 512;

// Parses JSON text into a value: integers become doubles, and nesting deeper
// than kMaxValueDepth is refused with an error (never a stack overflow).
Result<Value> ParseValue(std::string_view text);

// Turns every integer of a value into a double, without recursion.
void NormalizeNumbers(Value& value);

// Checks the nesting depth without recursion.
Error CheckDepth(const Value& value, int max_depth = kMaxValueDepth);

}  // namespace vardex
