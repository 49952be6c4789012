// Proxies and servers of the artifact, builder, command, environment, hook,
// post-processor and provisioner (failure policy: services.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "vardex/core.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/server.h"

namespace vardex::rpc {

// Register operations: wrap the object in its server record and register it
// on the server under its service name.
void RegisterArtifact(Server& server, std::shared_ptr<vardex::Artifact> artifact);
void RegisterBuilder(Server& server, std::shared_ptr<vardex::Builder> builder);
void RegisterCommand(Server& server, std::shared_ptr<vardex::Command> command);
void RegisterEnvironment(Server& server, std::shared_ptr<vardex::Environment> env);
void RegisterHook(Server& server, std::shared_ptr<vardex::Hook> hook);
void RegisterPostProcessor(Server& server, std::shared_ptr<vardex::PostProcessor> p);
void RegisterProvisioner(Server& server, std::shared_ptr<vardex::Provisioner> p);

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

class CommandProxy : public vardex::Command {
 public:
  explicit CommandProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::string Help() override;
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override;
  std::string Synopsis() override;

 private:
  std::shared_ptr<Client> client_;
};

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
  std::shared_ptr<vardex::Ui> Ui() override EXCLUDES(mu_);

 private:
  std::shared_ptr<Client> client_;
  base::Mutex mu_;
  std::string ui_address_ GUARDED_BY(mu_);  // of the user interface last handed over
  std::shared_ptr<vardex::Ui> ui_ GUARDED_BY(mu_);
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

}  // namespace vardex::rpc
