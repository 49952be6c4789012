// Proxies and servers of the Ui and the Cache (failure policy: services.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vardex/core.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/server.h"

namespace vardex::rpc {

void RegisterCache(Server& server, std::shared_ptr<vardex::Cache> cache);
void RegisterUi(Server& server, std::shared_ptr<vardex::Ui> ui);

// The return types have no room for an error, so a reply of the wrong shape is thrown as
// CallFailure.
class CacheProxy : public vardex::Cache {
 public:
  explicit CacheProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::string Lock(const std::string& key) override;
  // Returns the path first, then whether the entry exists.
  std::pair<std::string, bool> RLock(const std::string& key) override;
  void RUnlock(const std::string& key) override;
  void Unlock(const std::string& key) override;

 private:
  std::shared_ptr<Client> client_;
};

// Ask returns its failures; the other methods throw CallFailure, except that a message is logged
// when the connection is broken and the host is gone.
class UiProxy : public vardex::Ui {
 public:
  explicit UiProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Result<std::string> Ask(const std::string& query) override;
  void Error(const std::string& message) override;
  void Message(const std::string& message) override;
  void Say(const std::string& message) override;

 private:
  // Shared ownership keeps the client alive while this proxy exists.
  std::shared_ptr<Client> client_;
};

}  // namespace vardex::rpc
