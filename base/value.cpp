#include "base/value.h"

#include <vector>

namespace vardex {

Result<Value> ParseValue(std::string_view text) {
  bool too_deep = false;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxValueDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  Value value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    if (too_deep) return {Value(), Errorf("value nested deeper than {} levels", kMaxValueDepth)};
    return {Value(), MakeError(e.what())};
  }
  if (too_deep) return {Value(), Errorf("value nested deeper than {} levels", kMaxValueDepth)};
  NormalizeNumbers(value);
  return {std::move(value), nullptr};
}

void NormalizeNumbers(Value& value) {
  std::vector<Value*> stack{&value};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (v->is_number_integer()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
}

Error CheckDepth(const Value& value, int max_depth) {
  std::vector<std::pair<const Value*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > max_depth) return Errorf("value nested deeper than {} levels", max_depth);
    for (const auto& child : *v) stack.push_back({&child, depth + 1});
  }
  return nullptr;
}

}  // namespace vardex
