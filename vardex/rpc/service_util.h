// Helpers shared by the service implementations.
#pragma once

#include <memory>
#include <string>

#include "vardex/rpc/client.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/handover.h"
#include "vardex/rpc/record.h"
#include "vardex/rpc/server.h"

namespace vardex::rpc::detail {

// Calls and raises CallFailure when the call fails.
inline Value MustCall(Client& client, const std::string& method, const Value& args) {
  auto [reply, err] = client.Call(method, args);
  if (err) throw CallFailure(err);
  return reply;
}

// Dials a handed-over address and returns its client.
inline Result<std::shared_ptr<Client>> DialObject(const std::string& address) { return Client::Dial(address); }

// Fails a handler with a decoding error of its argument.
inline Result<Value> Fail(vardex::Error err) { return {Value(), std::move(err)}; }
inline Result<Value> Ok(Value v = Value()) { return {std::move(v), nullptr}; }

// A reply that must be a text.
inline Result<std::string> ReplyText(const Result<Value>& r) {
  if (r.err) return {std::string(), r.err};
  std::string out;
  if (auto err = record::Text(r.value, &out)) return {std::string(), err};
  return {out, nullptr};
}

}  // namespace vardex::rpc::detail
