// Proxies and servers of every core interface.
//
// A proxy implements its core interface over one RPC connection (a Client)
// and holds only that connection; proxies that a receiver makes for one
// handed-over server share it. A server record holds the real object; its
// Register function makes the operations callable as "Service.Operation".
//
// Failure policy of the proxies, per operation:
// - raises CallFailure: Ui.Error/Message/Say, the four Cache operations,
//   Builder.Cancel, the three Command operations, Environment.Cache/Ui;
// - returns the failure as the error result: everything else with an error
//   result (Ui.Ask with an empty answer, Environment.Cli with status 0);
// - ignores it: Artifact.BuilderId/Files/Id/String return empty values.
//
// Objects passed to a proxy operation are served to the peer on a new
// single-use listener for as long as the peer keeps the connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vardex/core.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/server.h"

namespace vardex::rpc {

// Register operations: wrap the object in its server record and register it
// on the server under its service name.
void RegisterArtifact(Server& server, std::shared_ptr<vardex::Artifact> artifact);
void RegisterBuilder(Server& server, std::shared_ptr<vardex::Builder> builder);
void RegisterCache(Server& server, std::shared_ptr<vardex::Cache> cache);
void RegisterCommand(Server& server, std::shared_ptr<vardex::Command> command);
void RegisterCommunicator(Server& server, std::shared_ptr<vardex::Communicator> comm);
void RegisterEnvironment(Server& server, std::shared_ptr<vardex::Environment> env);
void RegisterHook(Server& server, std::shared_ptr<vardex::Hook> hook);
void RegisterPostProcessor(Server& server, std::shared_ptr<vardex::PostProcessor> p);
void RegisterProvisioner(Server& server, std::shared_ptr<vardex::Provisioner> p);
void RegisterUi(Server& server, std::shared_ptr<vardex::Ui> ui);

class ArtifactProxy : public vardex::Artifact {
 public:
  explicit ArtifactProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::string BuilderId() override;
  vardex::Error Destroy() override;
  std::vector<std::string> Files() override;
  std::string Id() override;
  std::string String() override;

 private:
  std::shared_ptr<Client> client_;
};

class BuilderProxy : public vardex::Builder {
 public:
  explicit BuilderProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  void Cancel() override;
  vardex::Error Prepare(const std::vector<Value>& raws) override;
  // Returns once the builder's result has arrived on the answer connection;
  // Cancel may be called meanwhile from another thread.
  Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook> hook,
                                                std::shared_ptr<vardex::Cache> cache) override;

 private:
  std::shared_ptr<Client> client_;
};

class CacheProxy : public vardex::Cache {
 public:
  explicit CacheProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::string Lock(const std::string& key) override;
  std::pair<std::string, bool> RLock(const std::string& key) override;
  void RUnlock(const std::string& key) override;
  void Unlock(const std::string& key) override;

 private:
  std::shared_ptr<Client> client_;
};

class CommandProxy : public vardex::Command {
 public:
  explicit CommandProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::string Help() override;
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override;
  std::string Synopsis() override;

 private:
  std::shared_ptr<Client> client_;
};

class CommunicatorProxy : public vardex::Communicator {
 public:
  explicit CommunicatorProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Returns once every byte has reached the sink.
  vardex::Error Download(const std::string& path, std::shared_ptr<ByteSink> sink) override;
  // Returns once the command has started. Its last output bytes reach the
  // sinks before Exited is set; an exit record that cannot be read sets a
  // non-zero status (kLostExitStatus).
  vardex::Error Start(std::shared_ptr<RemoteCmd> cmd) override;
  vardex::Error Upload(const std::string& path, std::shared_ptr<ByteSource> source) override;

 private:
  std::shared_ptr<Client> client_;
};

// The exit status of a remote command whose exit record was lost.
inline constexpr int64_t kLostExitStatus = -1;

class UiProxy;

class EnvironmentProxy : public vardex::Environment {
 public:
  explicit EnvironmentProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Lookups return absent and no error when the environment has no such
  // component (the server replies with an empty address; nothing is dialled).
  Result<std::shared_ptr<vardex::Builder>> Builder(const std::string& name) override;
  std::shared_ptr<vardex::Cache> Cache() override;
  Result<int> Cli(const std::vector<std::string>& args) override;
  Result<std::shared_ptr<vardex::Hook>> Hook(const std::string& name) override;
  Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string& name) override;
  Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string& name) override;
  // Asks for the environment's user interface every time, naming the one it
  // already holds: while that is still the one, the server answers with the
  // same address and no new connection is made.
  std::shared_ptr<vardex::Ui> Ui() override;

 private:
  std::shared_ptr<Client> client_;
  std::mutex ui_mu_;
  std::string ui_address_;  // of the user interface last handed over
  std::shared_ptr<UiProxy> ui_;
};

class HookProxy : public vardex::Hook {
 public:
  explicit HookProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm,
                    const Value& data) override;

 private:
  std::shared_ptr<Client> client_;
};

class PostProcessorProxy : public vardex::PostProcessor {
 public:
  explicit PostProcessorProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  vardex::Error Configure(const Value& raw) override;
  Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                        std::shared_ptr<vardex::Artifact> artifact) override;

 private:
  std::shared_ptr<Client> client_;
};

class ProvisionerProxy : public vardex::Provisioner {
 public:
  explicit ProvisionerProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  vardex::Error Prepare(const std::vector<Value>& raws) override;
  vardex::Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override;

 private:
  std::shared_ptr<Client> client_;
};

class UiProxy : public vardex::Ui {
 public:
  explicit UiProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Result<std::string> Ask(const std::string& query) override;
  void Error(const std::string& message) override;
  void Message(const std::string& message) override;
  void Say(const std::string& message) override;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace vardex::rpc
