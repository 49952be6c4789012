#include "vardex/plugin/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "text/strings.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/services.h"
#include "vardex/rpc/settings.h"

extern char** environ;

namespace vardex::plugin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 10ms;
// After the child has ended, how long its output pipes may stay open (a
// grandchild holding them) before the last bytes are given up on.
constexpr auto kPipeGrace = 1s;
// A broken connection is seen a moment before the waiter notices the exit.
constexpr auto kExitGrace = 2s;

bool IsPluginEntry(const std::string& entry) { return entry.rfind(kEnvPrefix, 0) == 0; }

std::mutex& ManagedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::shared_ptr<Client>>& ManagedClients() {
  static auto* list = [] {
    auto* l = new std::vector<std::shared_ptr<Client>>;
    l->reserve(5);
    return l;
  }();
  return *list;
}

bool& ManagedClosed() {
  static bool closed = false;  // guarded by ManagedMu
  return closed;
}

}  // namespace

// Shared by the Client and the helper threads of its child, which may
// outlive it.
struct Client::Shared {
  std::string path;
  std::shared_ptr<base::Process> proc;

  std::atomic<bool> exited{false};
  std::atomic<bool> done_logging{false};
  std::atomic<bool> stdout_eof{false};
  std::atomic<bool> stderr_eof{false};

  std::mutex mu;  // guards the buffers and the exit time
  std::string out;
  std::string err;
  bool address_taken = false;  // later standard output is dropped
  bool killed = false;         // Kill was called: a child started later is ended at once
  Clock::time_point exit_time;

  std::condition_variable exit_cv;

  void Copy(int fd, bool is_err) {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu);
      if (is_err) {
        err.append(buf, static_cast<size_t>(n));
      } else if (!address_taken) {
        out.append(buf, static_cast<size_t>(n));
      }
    }
    (is_err ? stderr_eof : stdout_eof).store(true);
  }

  void WaitForExit() {
    auto [status, err] = proc->Wait();
    (void)status;
    (void)err;
    base::Logf("{}: plugin process exited\n", path);
    {
      std::lock_guard lock(mu);
      exit_time = Clock::now();
      exited.store(true);
    }
    exit_cv.notify_all();
  }

  // Whether the pipe may still deliver bytes written before the exit.
  bool PipeMayDeliver(const std::atomic<bool>& eof) {
    if (eof.load()) return false;
    std::lock_guard lock(mu);
    return Clock::now() - exit_time < kPipeGrace;
  }

  void LogStderr() {
    while (true) {
      bool was_exited = exited.load();
      bool last = was_exited && !PipeMayDeliver(stderr_eof);
      std::string chunk;
      {
        std::lock_guard lock(mu);
        chunk.swap(err);
      }
      size_t pos = 0;
      while (pos < chunk.size()) {
        size_t nl = chunk.find('\n', pos);
        size_t end = nl == std::string::npos ? chunk.size() : nl + 1;
        std::string line = chunk.substr(pos, end - pos);
        pos = end;
        if (line.empty() || line == "\n") continue;
        base::LogLine(path + ": " + line);
      }
      std::this_thread::sleep_for(kPoll);
      if (last) break;
    }
    done_logging.store(true);
  }
};

std::shared_ptr<Client> Client::New(ClientConfig config) {
  bool managed = config.Managed;
  std::shared_ptr<Client> c(new Client(std::move(config)));
  if (managed) {
    std::lock_guard lock(ManagedMu());
    // Once the host's clean-up has run, a new plugin would outlive the host.
    if (ManagedClosed()) c->shared_->killed = true;
    ManagedClients().push_back(c);
  }
  return c;
}

Client::Client(ClientConfig config)
    : config_(std::make_shared<const ClientConfig>(std::move(config))), shared_(std::make_shared<Shared>()) {
  shared_->path = config_->Cmd.path;
}

// A plugin nobody can reach any more is of no use: end it.
Client::~Client() { Kill(); }

bool Client::Exited() const { return shared_->exited.load(); }

bool Client::WaitExited(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->exit_cv.wait_for(lock, timeout, [&] { return shared_->exited.load(); });
}

Result<std::string> Client::Start() {
  std::lock_guard lock(l_);
  if (started_) {
    if (start_err_) return {"", start_err_};
    return {address_, nullptr};
  }
  auto [address, err] = StartLocked();
  if (err) {
    start_err_ = err;
    return {"", err};
  }
  address_ = address;
  return {address_, nullptr};
}

Result<std::string> Client::StartLocked() {
  const ClientConfig& cfg = *config_;
  std::vector<std::string> env;
  // Only the launcher's own handshake entries reach the child, so an
  // inherited cookie or token can never be the one it reads.
  if (cfg.Cmd.env) {
    for (const auto& e : *cfg.Cmd.env)
      if (!IsPluginEntry(e)) env.push_back(e);
  }
  for (char** e = environ; *e; ++e)
    if (!IsPluginEntry(*e)) env.emplace_back(*e);
  env.push_back(fmt::format("{}={}", kEnvMagicCookie, kMagicCookieValue));
  env.push_back(fmt::format("{}={}", kEnvMinPort, cfg.MinPort));
  env.push_back(fmt::format("{}={}", kEnvMaxPort, cfg.MaxPort));
  if (!rpc::SessionToken().empty()) env.push_back(fmt::format("{}={}", kEnvSessionToken, rpc::SessionToken()));

  {
    std::lock_guard lock(shared_->mu);
    if (shared_->killed) return {"", MakeError("plugin was killed before it started")};
  }
  base::ProcessSpec launch = cfg.Cmd;
  launch.env = std::move(env);
  launch.stdin_data.reset();
  auto [proc, perr] = base::Process::Start(launch, {true, true});
  if (perr) return {"", perr};
  started_ = true;

  auto sh = shared_;
  {
    std::lock_guard lock(sh->mu);
    sh->proc = std::shared_ptr<base::Process>(std::move(proc));
  }
  bool ok = false;
  // Whatever ends Start with an error, or raises inside it, ends the child.
  struct KillOnFailure {
    Client* c;
    bool* ok;
    ~KillOnFailure() {
      if (!*ok) c->Kill();
    }
  } guard{this, &ok};

  int out_fd = sh->proc->StdoutFd();
  int err_fd = sh->proc->StderrFd();
  base::StartDetached([sh] { sh->WaitForExit(); });
  base::StartDetached([sh, out_fd] { sh->Copy(out_fd, false); });
  base::StartDetached([sh, err_fd] { sh->Copy(err_fd, true); });
  base::StartDetached([sh] { sh->LogStderr(); });

  auto deadline = Clock::now() + cfg.StartTimeout;
  while (true) {
    vardex::Error err;
    bool killed;
    {
      std::lock_guard lock(sh->mu);
      killed = sh->killed;
    }
    if (killed) {
      // The host is ending: a plugin it starts now would wait for a
      // connection that never comes.
      return {"", MakeError("plugin was killed while starting")};
    } else if (Clock::now() > deadline) {
      err = MakeError("timeout while waiting for plugin to start");
    } else if (sh->exited.load() && !sh->PipeMayDeliver(sh->stdout_eof)) {
      // The exit counts once the bytes written before it have been read.
      err = MakeError("plugin exited before we could connect");
    }
    {
      std::lock_guard lock(sh->mu);
      size_t nl = sh->out.find('\n');
      if (nl != std::string::npos) {
        std::string line(text::TrimSpace(std::string_view(sh->out).substr(0, nl)));
        sh->out.clear();
        sh->address_taken = true;
        ok = true;
        return {line, nullptr};
      }
    }
    if (err) return {"", err};
    std::this_thread::sleep_for(kPoll);
  }
}

void Client::Kill() {
  auto sh = shared_;
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lock(sh->mu);
    sh->killed = true;
    proc = sh->proc;
  }
  if (!proc) return;
  (void)proc->Kill(SIGKILL);
  while (!sh->done_logging.load()) std::this_thread::sleep_for(kPoll);
}

vardex::Error Client::Signal(int sig) {
  auto sh = shared_;
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lock(sh->mu);
    proc = sh->proc;
  }
  if (!proc) return MakeError("plugin was never started");
  return proc->Kill(sig);
}

Result<std::shared_ptr<rpc::Client>> Client::RpcClient() {
  auto [address, err] = Start();
  if (err) return {nullptr, err};
  // The address line is ":port" on the loopback interface.
  std::string dial = address.rfind(":", 0) == 0 ? "127.0.0.1" + address : address;
  return rpc::Client::Dial(dial);
}

namespace {

// A failure raised by a wrapped call is logged and raised again.
template <typename Call>
auto Pass(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    base::LogLine(e.what());
    throw;
  }
}

// Once the plugin has exited, the fallback replaces the call's result and
// any failure it raised.
template <typename R, typename Call>
R WithFallback(const Client& c, R fallback, Call&& call) {
  try {
    R r = call();
    if (c.Exited()) return fallback;
    return r;
  } catch (const std::exception& e) {
    if (c.WaitExited(kExitGrace)) return fallback;
    base::LogLine(e.what());
    throw;
  }
}

class cmdBuilder : public vardex::Builder {
 public:
  cmdBuilder(std::shared_ptr<vardex::Builder> builder, std::shared_ptr<Client> client)
      : builder_(std::move(builder)), client_(std::move(client)) {}
  void Cancel() override {
    Pass([&] { builder_->Cancel(); });
  }
  vardex::Error Prepare(const std::vector<Value>& raws) override {
    return Pass([&] { return builder_->Prepare(raws); });
  }
  Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook> hook,
                                                std::shared_ptr<vardex::Cache> cache) override {
    return Pass([&] { return builder_->Run(ui, hook, cache); });
  }

 private:
  std::shared_ptr<vardex::Builder> builder_;
  std::shared_ptr<Client> client_;
};

class cmdCommand : public vardex::Command {
 public:
  cmdCommand(std::shared_ptr<vardex::Command> command, std::shared_ptr<Client> client)
      : command_(std::move(command)), client_(std::move(client)) {}
  std::string Help() override {
    return WithFallback<std::string>(*client_, "", [&] { return command_->Help(); });
  }
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override {
    return WithFallback<int>(*client_, 1, [&] { return command_->Run(env, args); });
  }
  std::string Synopsis() override {
    return WithFallback<std::string>(*client_, "", [&] { return command_->Synopsis(); });
  }

 private:
  std::shared_ptr<vardex::Command> command_;
  std::shared_ptr<Client> client_;
};

class cmdHook : public vardex::Hook {
 public:
  cmdHook(std::shared_ptr<vardex::Hook> hook, std::shared_ptr<Client> client)
      : hook_(std::move(hook)), client_(std::move(client)) {}
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui,
                    std::shared_ptr<vardex::Communicator> comm, const Value& data) override {
    return Pass([&] { return hook_->Run(name, ui, comm, data); });
  }

 private:
  std::shared_ptr<vardex::Hook> hook_;
  std::shared_ptr<Client> client_;
};

class cmdPostProcessor : public vardex::PostProcessor {
 public:
  cmdPostProcessor(std::shared_ptr<vardex::PostProcessor> p, std::shared_ptr<Client> client)
      : p_(std::move(p)), client_(std::move(client)) {}
  vardex::Error Configure(const Value& raw) override {
    return Pass([&] { return p_->Configure(raw); });
  }
  Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                        std::shared_ptr<vardex::Artifact> artifact) override {
    return Pass([&] { return p_->PostProcess(ui, artifact); });
  }

 private:
  std::shared_ptr<vardex::PostProcessor> p_;
  std::shared_ptr<Client> client_;
};

class cmdProvisioner : public vardex::Provisioner {
 public:
  cmdProvisioner(std::shared_ptr<vardex::Provisioner> p, std::shared_ptr<Client> client)
      : p_(std::move(p)), client_(std::move(client)) {}
  vardex::Error Prepare(const std::vector<Value>& raws) override {
    return Pass([&] { return p_->Prepare(raws); });
  }
  vardex::Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override {
    return Pass([&] { return p_->Provision(ui, comm); });
  }

 private:
  std::shared_ptr<vardex::Provisioner> p_;
  std::shared_ptr<Client> client_;
};

template <typename Proxy, typename Wrapper, typename Iface>
Result<std::shared_ptr<Iface>> Component(std::shared_ptr<Client> self, Result<std::shared_ptr<rpc::Client>> conn) {
  if (conn.err) return {nullptr, conn.err};
  auto proxy = std::make_shared<Proxy>(conn.value);
  return {std::make_shared<Wrapper>(proxy, std::move(self)), nullptr};
}

}  // namespace

Result<std::shared_ptr<vardex::Builder>> Client::Builder() {
  return Component<rpc::BuilderProxy, cmdBuilder, vardex::Builder>(shared_from_this(), RpcClient());
}
Result<std::shared_ptr<vardex::Command>> Client::Command() {
  return Component<rpc::CommandProxy, cmdCommand, vardex::Command>(shared_from_this(), RpcClient());
}
Result<std::shared_ptr<vardex::Hook>> Client::Hook() {
  return Component<rpc::HookProxy, cmdHook, vardex::Hook>(shared_from_this(), RpcClient());
}
Result<std::shared_ptr<vardex::PostProcessor>> Client::PostProcessor() {
  return Component<rpc::PostProcessorProxy, cmdPostProcessor, vardex::PostProcessor>(shared_from_this(), RpcClient());
}
Result<std::shared_ptr<vardex::Provisioner>> Client::Provisioner() {
  return Component<rpc::ProvisionerProxy, cmdProvisioner, vardex::Provisioner>(shared_from_this(), RpcClient());
}

void KillManagedClients() {
  std::vector<std::shared_ptr<Client>> list;
  {
    std::lock_guard lock(ManagedMu());
    ManagedClosed() = true;
    list.swap(ManagedClients());
  }
  for (auto& c : list) c->Kill();
}

void SetUpHost(int min_port, int max_port) {
  rpc::SetPortRange(min_port, max_port);
  rpc::SetSessionToken(NewSessionToken());
  rpc::SetCatchHandlerExceptions(true);
}

}  // namespace vardex::plugin
