/*
 * Flattens errors to text and rebuilds them, with null meaning no error both ways.
 */
#include "vardex/rpc/errors.h"

namespace vardex::rpc {

vardex::Error NewBasicError(const vardex::Error& err) {
  if (!err) return nullptr;
  return std::make_shared<BasicError>(err->Error());
}

Value ErrorToValue(const vardex::Error& err) {
  if (!err) return Value();
  return Value{{"Message", err->Error()}};
}

Result<vardex::Error> ErrorFromValue(const Value& v) {
  if (v.is_null()) return {nullptr, nullptr};
  if (v.is_object()) {
    auto it = v.find("Message");
    // A map without Message still yields an error, with empty text, so a failure never reads as
    // success.
    if (it == v.end()) return {std::make_shared<BasicError>(""), nullptr};
    if (it->is_string()) return {std::make_shared<BasicError>(it->get<std::string>()), nullptr};
  }
  // Also reached when Message isn't text, as in {"Message": 5}.
  return {nullptr, MakeError("decode: malformed error value")};
}

}  // namespace vardex::rpc
