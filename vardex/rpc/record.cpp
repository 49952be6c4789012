/*
 * Reads loosely typed values into C++ ones through out parameters, returning nullptr on success
 * and otherwise an error that names the expected and the actual kind. On a mismatch the scalar
 * readers leave the output untouched, while the list readers have already cleared it. Field
 * reports no failure, so its result can go straight into a reader.
 */
#include "vardex/rpc/record.h"

#include <cmath>

namespace vardex::rpc::record {
namespace {

Error Kind(const char* want, const Value& v) { return Errorf("decode: expected {}, got {}", want, v.type_name()); }

}  // namespace

Error Record(const Value& v) { return v.is_object() ? nullptr : Kind("record", v); }

const Value& Field(const Value& rec, const char* key) {
  static const Value* null_value = new Value();
  if (!rec.is_object()) return *null_value;
  auto it = rec.find(key);
  return it == rec.end() ? *null_value : *it;
}

Error Text(const Value& v, std::string* out) {
  if (v.is_null()) {
    out->clear();
    return nullptr;
  }
  if (!v.is_string()) return Kind("text", v);
  *out = v.get<std::string>();
  return nullptr;
}

Error Int(const Value& v, int64_t* out) {
  if (v.is_null()) {
    *out = 0;
    return nullptr;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return nullptr;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats within range pass: 3.0 becomes 3, while 3.5 and NaN are refused. The bound lies
    // just under 2^63, past which the cast is undefined.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return nullptr;
    }
  }
  return Kind("integer", v);
}

Error Bool(const Value& v, bool* out) {
  if (v.is_null()) {
    *out = false;
    return nullptr;
  }
  if (!v.is_boolean()) return Kind("boolean", v);
  *out = v.get<bool>();
  return nullptr;
}

Error Texts(const Value& v, std::vector<std::string>* out) {
  out->clear();
  if (v.is_null()) return nullptr;
  if (!v.is_array()) return Kind("list of text", v);
  for (const auto& item : v) {
    // Fails on the first bad item; the items before it stay in out.
    if (!item.is_string()) return Kind("text", item);
    out->push_back(item.get<std::string>());
  }
  return nullptr;
}

Error List(const Value& v, std::vector<Value>* out) {
  out->clear();
  if (v.is_null()) return nullptr;
  if (!v.is_array()) return Kind("list", v);
  out->assign(v.begin(), v.end());
  return nullptr;
}

}  // namespace vardex::rpc::record
