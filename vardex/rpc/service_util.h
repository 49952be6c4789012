// Helpers shared by the service implementations.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/handover.h"
#include "vardex/rpc/record.h"
#include "vardex/rpc/server.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc::detail {

// Whether a failed call on this client is one to a host that is gone, and
// so not to be raised: the plugin is cleaning up on its own.
inline bool LostToGoneHost(Client& client, const std::string& method, const vardex::Error& err) {
  if (!client.Broken() || !HostGone()) return false;
  base::Logf("{} failed, the host is gone: {}", method, ErrorText(err));
  return true;
}

// Calls and raises CallFailure when the call fails; after the host is gone
// a call on a broken connection logs its failure and returns null instead.
inline Value MustCall(Client& client, const std::string& method, const Value& args) {
  auto [reply, err] = client.Call(method, args);
  if (err && !LostToGoneHost(client, method, err)) throw CallFailure(err);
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
