// The component interfaces of the core model. A caller never knows whether an
// object lives in its process or behind an RPC proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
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

// Ownership: every object handed out below is a shared pointer, shared
// between the caller and the component (or its RPC proxy); holding one
// never blocks its owner. Operations that return an Error return null on
// success. Unless a method says otherwise, a component's methods are called
// from one thread at a time.

// What a build or a post-processor produces; lives in the process that made
// it, others hold proxies. Every method may be called from any thread.
class Artifact {
 public:
  virtual ~Artifact() = default;
  // The identifier of the builder that made it (a packager chooses by it).
  virtual std::string BuilderId() = 0;
  // Removes what the artifact stands for (files, machine images,
  // snapshots).
  virtual vardex::Error Destroy() = 0;
  // Paths of its files on the local disk; empty when it has none.
  virtual std::vector<std::string> Files() = 0;
  // An identifier of the artifact.
  virtual std::string Id() = 0;
  // A readable description, shown to the user.
  virtual std::string String() = 0;
};

// One build assembled from a template: SetDebug, then Prepare once, then
// Run once; Cancel from any thread at any time.
class Build {
 public:
  virtual ~Build() = default;
  // Passes the cancellation to the builder; a Run under way returns after
  // its clean-ups.
  virtual void Cancel() = 0;
  // The build's name from the template; fixed for its life.
  virtual std::string Name() = 0;
  // Prepares the builder, provisioners and post-processors; every failure
  // is collected into the error. Run only after a Prepare without error.
  virtual vardex::Error Prepare() = 0;
  // Blocks until the build has finished. The artifacts are the caller's;
  // they may come together with an error (kept when a chain was abandoned).
  virtual Result<std::vector<std::shared_ptr<Artifact>>> Run(std::shared_ptr<Ui> ui, std::shared_ptr<Cache> cache) = 0;
  // Debug mode for the builder (pauses between steps). Only before
  // Prepare: a later call is a fatal misuse.
  virtual void SetDebug(bool flag) = 0;
};

// Creates a machine and turns it into an artifact: Prepare once, then Run
// once; Cancel from any thread.
class Builder {
 public:
  virtual ~Builder() = default;
  // Asks a Run under way to stop; Run then returns after its clean-ups. Safe
  // from any thread, also before or after Run.
  virtual void Cancel() = 0;
  // Called once, before Run, with the builder's template entry and then the
  // core's configuration map; every problem is collected into the error.
  virtual vardex::Error Prepare(const std::vector<Value>& raws) = 0;
  // Blocks until the builder has finished: an artifact (the caller's), or
  // null and no error when nothing was produced, or an error. ui, hook and
  // cache are used only until Run returns.
  virtual Result<std::shared_ptr<Artifact>> Run(std::shared_ptr<Ui> ui, std::shared_ptr<Hook> hook,
                                                std::shared_ptr<Cache> cache) = 0;
};

// The host's download cache, one local path per key. Lock and Unlock
// bracket the writing of one entry, RLock and RUnlock its reading; each
// lock is released by the same caller with the same key. Any thread.
class Cache {
 public:
  virtual ~Cache() = default;
  // Blocks until no one else reads or writes the entry; the path the
  // caller may now write.
  virtual std::string Lock(const std::string& key) = 0;
  // Blocks while a writer holds the entry; the path, and whether an entry
  // exists there. Readers share the entry.
  virtual std::pair<std::string, bool> RLock(const std::string& key) = 0;
  // Ends a read that RLock began.
  virtual void RUnlock(const std::string& key) = 0;
  // Ends a write that Lock began.
  virtual void Unlock(const std::string& key) = 0;
};

// A command of the host's command line.
class Command {
 public:
  virtual ~Command() = default;
  // The help text.
  virtual std::string Help() = 0;
  // Runs the command to its end; its exit status. env is used only until
  // Run returns.
  virtual int Run(std::shared_ptr<Environment> env, const std::vector<std::string>& args) = 0;
  // A one-line summary for the host's command list.
  virtual std::string Synopsis() = 0;
};

// Runs commands on, and copies files to and from, the machine being built.
class Communicator {
 public:
  virtual ~Communicator() = default;
  // Copies the remote file at path into sink; returns when the transfer
  // has ended.
  virtual vardex::Error Download(const std::string& path, std::shared_ptr<ByteSink> sink) = 0;
  // Returns once the command started; its end shows in cmd's Exited.
  // When Start succeeded the communicator keeps cmd and sets ExitStatus and
  // then Exited exactly once, from a thread of its own, after the last
  // output reached the sinks.
  virtual vardex::Error Start(std::shared_ptr<RemoteCmd> cmd) = 0;
  // Writes what source yields to the remote path; returns when the
  // transfer has ended.
  virtual vardex::Error Upload(const std::string& path, std::shared_ptr<ByteSource> source) = 0;
};

// The host's environment, given to a command. Any thread.
class Environment {
 public:
  virtual ~Environment() = default;
  // Each lookup returns a component of the type name (the caller's); null
  // and no error when the type is unknown, which callers treat as a failure.
  virtual Result<std::shared_ptr<vardex::Builder>> Builder(const std::string& name) = 0;
  // The host's cache.
  virtual std::shared_ptr<vardex::Cache> Cache() = 0;
  // Runs the host's command line with args; the command's exit status.
  virtual Result<int> Cli(const std::vector<std::string>& args) = 0;
  virtual Result<std::shared_ptr<vardex::Hook>> Hook(const std::string& name) = 0;
  virtual Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string& name) = 0;
  virtual Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string& name) = 0;
  // The host's user interface.
  virtual std::shared_ptr<vardex::Ui> Ui() = 0;
};

// Code that runs at a named point of a build.
class Hook {
 public:
  virtual ~Hook() = default;
  // Runs whatever the hook registers for the event name, in order, and
  // returns the first error. data may be null (absent). ui and comm are
  // used only until Run returns.
  virtual vardex::Error Run(const std::string& name, std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm,
                            const Value& data) = 0;
};

// Turns an artifact into another one: Configure once, then PostProcess.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Called once with the post-processor's template entry.
  virtual vardex::Error Configure(const Value& raw) = 0;
  // The new artifact (the caller's); null and no error stops the chain.
  // The input stays the caller's, who decides whether to destroy it.
  virtual Result<std::shared_ptr<Artifact>> PostProcess(std::shared_ptr<Ui> ui, std::shared_ptr<Artifact> artifact) = 0;
};

// Works inside the running machine through a communicator: Prepare once,
// then Provision.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // Called once with the template entry, the build's override when there is
  // one, and the core's configuration map; problems are collected.
  virtual vardex::Error Prepare(const std::vector<Value>& raws) = 0;
  // Called from the build's provision hook while the machine runs; returns
  // when the provisioning has ended. ui and comm are used only until then.
  virtual vardex::Error Provision(std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm) = 0;
};

// The user interface. Ask, Error, Message and Say may be called from any
// thread.
class Ui {
 public:
  virtual ~Ui() = default;
  // Shows a question and blocks for the user's answer.
  virtual Result<std::string> Ask(const std::string& query) = 0;
  // Shows a failure.
  virtual void Error(const std::string& message) = 0;
  // Shows a detail line.
  virtual void Message(const std::string& message) = 0;
  // Shows a headline.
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
  mutable base::Mutex mu_;
  mutable base::CondVar exited_cv_;
};

// Runs the hooks registered for an event in order; stops at the first error.
class DispatchHook : public Hook {
 public:
  DispatchHook() = default;
  explicit DispatchHook(std::map<std::string, std::vector<std::shared_ptr<vardex::Hook>>> mapping)
      : Mapping(std::move(mapping)) {}
  std::map<std::string, std::vector<std::shared_ptr<vardex::Hook>>> Mapping;
  vardex::Error Run(const std::string& name, std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm,
                    const Value& data) override;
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
  vardex::Error Run(const std::string& name, std::shared_ptr<Ui> ui, std::shared_ptr<Communicator> comm,
                    const Value& data) override;
};

}  // namespace vardex
