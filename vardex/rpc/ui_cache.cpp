// The "Ui" and "Cache" services.
#include "vardex/rpc/ui_cache.h"

#include "base/log.h"
#include "vardex/rpc/service_util.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc {
using detail::Fail;
using detail::MustCall;
using detail::Ok;

// The error of a failed call goes through ReplyText into the returned Result, so the caller sees
// it; the three void methods below have to throw or log instead.
Result<std::string> UiProxy::Ask(const std::string& query) { return detail::ReplyText(client_->Call("Ui.Ask", query)); }

namespace {

// A line that can no longer be shown, since the host is gone, is logged.
void Line(Client& client, const char* method, const std::string& message) {
  auto [reply, err] = client.Call(method, message);
  if (!err) return;
  // Both conditions must hold before the message is merely logged. An error reply over a working
  // connection, or a broken connection while HostGone() is false, still throws CallFailure.
  if (!client.Broken() || !HostGone()) throw CallFailure(err);
  base::Logf("{} (the host is gone): {}", method, message);
}

// A cache operation relayed to another process: its raised failure fails
// this call instead of ending the relaying process.
template <typename F>
Result<Value> Relayed(F&& op) {
  // Only CallFailure is turned into an error reply; other exceptions pass through to the server.
  // The cache may itself be a CacheProxy, whose Lock and RLock throw CallFailure on a malformed
  // reply.
  try {
    return op();
  } catch (const CallFailure& e) {
    return Fail(MakeError(e.what()));
  }
}

}  // namespace

void UiProxy::Error(const std::string& message) { Line(*client_, "Ui.Error", message); }
void UiProxy::Message(const std::string& message) { Line(*client_, "Ui.Message", message); }
void UiProxy::Say(const std::string& message) { Line(*client_, "Ui.Say", message); }

// Each handler captures its own shared_ptr copy, which keeps the Ui alive for as long as the
// handler exists.
void RegisterUi(Server& server, std::shared_ptr<vardex::Ui> ui) {
  server.Handle("Ui.Ask", [ui](const Value& args) -> Result<Value> {
    std::string query;
    if (auto err = record::Text(args, &query)) return Fail(err);
    auto [answer, err] = ui->Ask(query);
    // Only the text of the error crosses the connection; its concrete type is dropped.
    if (err) return Fail(NewBasicError(err));
    return Ok(answer);
  });
  // Builds one handler per void method. The returned lambda copies ui and op because this factory
  // is gone by the time calls arrive, and the member pointer still dispatches to the override of
  // the actual Ui.
  auto line = [ui](void (vardex::Ui::*op)(const std::string&)) {
    return [ui, op](const Value& args) -> Result<Value> {
      std::string message;
      if (auto err = record::Text(args, &message)) return Fail(err);
      ((*ui).*op)(message);
      return Ok();
    };
  };
  server.Handle("Ui.Error", line(&vardex::Ui::Error));
  server.Handle("Ui.Message", line(&vardex::Ui::Message));
  server.Handle("Ui.Say", line(&vardex::Ui::Say));
}

std::string CacheProxy::Lock(const std::string& key) {
  // The null error only completes the Result that ReplyText expects, so an error coming back here
  // is about the reply's value, not about the call.
  auto [path, err] = detail::ReplyText({MustCall(*client_, "Cache.Lock", key), nullptr});
  if (err) throw CallFailure(err);
  return path;
}

std::pair<std::string, bool> CacheProxy::RLock(const std::string& key) {
  Value reply = MustCall(*client_, "Cache.RLock", key);
  std::pair<std::string, bool> out;
  // The reply's shape is checked before its fields are looked up.
  if (auto err = record::Record(reply)) throw CallFailure(err);
  if (auto err = record::Text(record::Field(reply, "Path"), &out.first)) throw CallFailure(err);
  // The names "Path" and "Exists" must match those written by the Cache.RLock handler in
  // RegisterCache.
  if (auto err = record::Bool(record::Field(reply, "Exists"), &out.second)) throw CallFailure(err);
  return out;
}

void CacheProxy::RUnlock(const std::string& key) { MustCall(*client_, "Cache.RUnlock", key); }
void CacheProxy::Unlock(const std::string& key) { MustCall(*client_, "Cache.Unlock", key); }

// The handlers keep no record of which keys are held, so pairing each lock with its unlock is left
// to the caller.
void RegisterCache(Server& server, std::shared_ptr<vardex::Cache> cache) {
  server.Handle("Cache.Lock", [cache](const Value& args) -> Result<Value> {
    std::string key;
    if (auto err = record::Text(args, &key)) return Fail(err);
    return Relayed([&] { return Ok(cache->Lock(key)); });
  });
  server.Handle("Cache.RLock", [cache](const Value& args) -> Result<Value> {
    std::string key;
    if (auto err = record::Text(args, &key)) return Fail(err);
    return Relayed([&] {
      auto [path, exists] = cache->RLock(key);
      // Each inner list starts with a string, so the value becomes a map such as {"Path": "p",
      // "Exists": false} rather than a list of lists.
      return Ok(Value{{"Path", path}, {"Exists", exists}});
    });
  });
  server.Handle("Cache.RUnlock", [cache](const Value& args) -> Result<Value> {
    std::string key;
    if (auto err = record::Text(args, &key)) return Fail(err);
    return Relayed([&] {
      cache->RUnlock(key);
      return Ok();
    });
  });
  server.Handle("Cache.Unlock", [cache](const Value& args) -> Result<Value> {
    std::string key;
    if (auto err = record::Text(args, &key)) return Fail(err);
    return Relayed([&] {
      cache->Unlock(key);
      return Ok();
    });
  });
}

}  // namespace vardex::rpc
