// How errors cross a process boundary: as their text only.
#pragma once

#include <stdexcept>
#include <string>

#include "base/error.h"
#include "base/value.h"

namespace vardex::rpc {

// The error record that crosses processes; its text is Message.
class BasicError : public ErrorValue {
 public:
  explicit BasicError(std::string message) : Message(std::move(message)) {}
  std::string Message;
  std::string Error() const override { return Message; }
};

// A BasicError holding err's text; null for null.
vardex::Error NewBasicError(const vardex::Error& err);

// An error value as it travels: null, or a map {"Message": text}.
Value ErrorToValue(const vardex::Error& err);
// The reverse; a value of any other shape is a decoding error.
Result<vardex::Error> ErrorFromValue(const Value& v);

// Raised by proxy operations that have no error result when their call fails
// (Ui.Say, Cache.Lock, Builder.Cancel, the Command operations, ...). Inside
// a plugin nothing catches it; the host's wrappers do.
class CallFailure : public std::runtime_error {
 public:
  explicit CallFailure(const vardex::Error& err) : std::runtime_error(ErrorText(err)) {}
};

}  // namespace vardex::rpc
