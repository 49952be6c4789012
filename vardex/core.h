// The component interfaces of the core model. A caller never knows whether an
// object lives in its process or behind an RPC proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "vardex/io.h"

namespace vardex {

class Artifact;
class Builder;
class Cache;
class Command;
class Communicator;
class Environment;
class Hook;
class PostProcessor;
class Provisioner;
class Ui;
struct RemoteCmd;

// The hook event under which a build registers its provisioners.
inline constexpr const char* kHookProvision = "vardex_provision";

class Artifact {
 public:
  virtual ~Artifact() = default;
  virtual std::string BuilderId() = 0;
  virtual vardex::Error Destroy() = 0;
  virtual std::vector<std::string> Files() = 0;
  virtual std::string Id() = 0;
  virtual std::string String() = 0;
};

class Build {
 public:
  virtual ~Build() = default;
  virtual void Cancel() = 0;
  virtual std::string Name() = 0;
  virtual vardex::Error Prepare() = 0;
  virtual Result<std::vector<std::shared_ptr<Artifact>>> Run(std::shared_ptr<Ui> ui,
                                                             std::shared_ptr<Cache> cache) = 0;
  virtual void SetDebug(bool flag) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  virtual void Cancel() = 0;
  virtual vardex::Error Prepare(const std::vector<Value>& raws) = 0;
  virtual Result<std::shared_ptr<Artifact>> Run(std::shared_ptr<Ui> ui, std::shared_ptr<Hook> hook,
                                                std::shared_ptr<Cache> cache) = 0;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::string Lock(const std::string& key) = 0;
  // The path, and whether an entry exists.
  virtual std::pair<std::string, bool> RLock(const std::string& key) = 0;
  virtual void RUnlock(const std::string& key) = 0;
  virtual void Unlock(const std::string& key) = 0;
};

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string Help() = 0;
  virtual int Run(std::shared_ptr<Environment> env, const std::vector<std::string>& args) = 0;
  virtual std::string Synopsis() = 0;
};

class Communicator {
 public:
  virtual ~Communicator() = default;
  virtual vardex::Error Download(const std::string& path, std::shared_ptr<ByteSink> sink) = 0;
  // Returns once the command started; its end shows in cmd's Exited.
  virtual vardex::Error Start(std::shared_ptr<RemoteCmd> cmd) = 0;
  virtual vardex::Error Upload(const std::string& path, std::shared_ptr<ByteSource> source) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual Result<std::shared_ptr<vardex::Builder>> Builder(const std::string& name) = 0;
  virtual std::shared_ptr<vardex::Cache> Cache() = 0;
  virtual Result<int> Cli(const std::vector<std::string>& args) = 0;
  virtual Result<std::shared_ptr<vardex::Hook>> Hook(const std::string& name) = 0;
  virtual Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string& name) = 0;
  virtual Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string& name) = 0;
  virtual std::shared_ptr<vardex::Ui> Ui() = 0;
};

class Hook {
 public:
  virtual ~Hook() = default;
  // data may be null (absent).
  virtual vardex::Error Run(const std::string& name, std::shared_ptr<Ui> ui,
                            std::shared_ptr<Communicator> comm, const Value& data) = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual vardex::Error Configure(const Value& raw) = 0;
  virtual Result<std::shared_ptr<Artifact>> PostProcess(std::shared_ptr<Ui> ui,
                                                        std::shared_ptr<Artifact> artifact) = 0;
};

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual vardex::Error Prepare(const std::vector<Value>& raws) = 0;
  virtual vardex::Error Provision(std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm) = 0;
};

// Ask, Error, Message and Say may be called from any thread.
class Ui {
 public:
  virtual ~Ui() = default;
  virtual Result<std::string> Ask(const std::string& query) = 0;
  virtual void Error(const std::string& message) = 0;
  virtual void Message(const std::string& message) = 0;
  virtual void Say(const std::string& message) = 0;
};

// Lookups from a type name to a component; absent with no error when the
// type is unknown.
using BuilderFunc = std::function<Result<std::shared_ptr<Builder>>(const std::string&)>;
using CommandFunc = std::function<Result<std::shared_ptr<Command>>(const std::string&)>;
using HookFunc = std::function<Result<std::shared_ptr<Hook>>(const std::string&)>;
using PostProcessorFunc = std::function<Result<std::shared_ptr<PostProcessor>>(const std::string&)>;
using ProvisionerFunc = std::function<Result<std::shared_ptr<Provisioner>>(const std::string&)>;

// Empty functions stand for absent lookups.
struct ComponentFinder {
  BuilderFunc Builder;
  CommandFunc Command;
  HookFunc Hook;
  PostProcessorFunc PostProcessor;
  ProvisionerFunc Provisioner;
};

// One command to run on the machine being built. Shared between the caller
// and the communicator, whose thread stores ExitStatus and then Exited.
struct RemoteCmd {
  std::string Command;
  // The command as log lines show it, credentials masked; empty: Command.
  std::string MaskedCommand;
  std::shared_ptr<ByteSource> Stdin;
  std::shared_ptr<ByteSink> Stdout;
  std::shared_ptr<ByteSink> Stderr;
  std::atomic<bool> Exited{false};
  std::atomic<int64_t> ExitStatus{0};

  // Stores the status, then the flag (release), exactly once per command,
  // and wakes every waiter.
  void SetExited(int64_t status);
  // Blocks until Exited; no time-out. Woken by SetExited, it never polls.
  void Wait() const;
  // Wait for at most timeout; whether Exited.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable exited_cv_;
};

// Runs the hooks registered for an event in order; stops at the first error.
class DispatchHook : public Hook {
 public:
  DispatchHook() = default;
  explicit DispatchHook(std::map<std::string, std::vector<std::shared_ptr<vardex::Hook>>> mapping)
      : Mapping(std::move(mapping)) {}
  std::map<std::string, std::vector<std::shared_ptr<vardex::Hook>>> Mapping;
  vardex::Error Run(const std::string& name, std::shared_ptr<Ui> ui,
                    std::shared_ptr<Communicator> comm, const Value& data) override;
};

// Runs a build's provisioners in order; stops at the first error. Once
// Cancelled is set (the build was cancelled) no further provisioner starts
// and Run fails with "Build was cancelled."; one under way finishes.
class ProvisionHook : public Hook {
 public:
  ProvisionHook() = default;
  explicit ProvisionHook(std::vector<std::shared_ptr<vardex::Provisioner>> provisioners)
      : Provisioners(std::move(provisioners)) {}
  std::vector<std::shared_ptr<vardex::Provisioner>> Provisioners;
  std::shared_ptr<const std::atomic<bool>> Cancelled;  // null: never cancelled
  vardex::Error Run(const std::string& name, std::shared_ptr<Ui> ui,
                    std::shared_ptr<Communicator> comm, const Value& data) override;
};

}  // namespace vardex
