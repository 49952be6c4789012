// Reading the fields of records that arrived from a peer: an absent or null
// field is its kind's zero value; a field of another kind is a decoding error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace vardex::rpc::record {

Error Text(const Value& v, std::string* out);
Error Int(const Value& v, int64_t* out);
Error Bool(const Value& v, bool* out);
Error Texts(const Value& v, std::vector<std::string>* out);
Error List(const Value& v, std::vector<Value>* out);

// A value that must be a record (a map of fields); anything else, null
// included, is a decoding error rather than a record of zero values.
Error Record(const Value& v);

// The field key of a record; an absent field is null.
const Value& Field(const Value& rec, const char* key);

}  // namespace vardex::rpc::record
