#include "vardex/plugin/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "vardex/plugin/handshake.h"
#include "vardex/plugin/output.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/services.h"
#include "vardex/rpc/settings.h"

extern char** environ;

namespace vardex::plugin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a piece of standard error without line end waits for the rest
// before it is logged as a line of its own.
constexpr auto kPoll = 10ms;
// After the child has ended, how long its output pipes may stay open (a
// grandchild holding them) before the last bytes are given up on.
constexpr auto kPipeGrace = 1s;
// A broken connection is seen a moment before the waiter notices the exit.
constexpr auto kExitGrace = 2s;

bool IsPluginEntry(const std::string& entry) { return entry.rfind(kEnvPrefix, 0) == 0; }

// The launchers marked Managed, for KillManagedClients.
struct Managed {
  base::Mutex mu_;
  std::vector<std::shared_ptr<Client>> clients GUARDED_BY(mu_);
  bool closed GUARDED_BY(mu_) = false;  // KillManagedClients ran
};
Managed& TheManaged() {
  static auto* managed = [] {
    auto* m = new Managed;  // never destroyed: plugins may be killed at exit
    base::MutexLock lock(m->mu_);
    m->clients.reserve(5);
    return m;
  }();
  return *managed;
}

// Descriptors a plugin takes in this process while it runs (its pipes, its
// process descriptor, its connection, the listeners and connections of the
// objects handed to it), and those kept free for everything else, such as
// the user interface that reports why a plugin could not start.
constexpr int kPluginDescriptors = 16;
constexpr int kReserveDescriptors = 32;

// The number of open descriptors; -1 when they cannot be listed.
int OpenDescriptors(std::error_code& ec) {
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

// The size of the process's descriptor table, which bounds how many are
// open; -1 when it cannot be read. Far cheaper than listing thousands.
long DescriptorTableSize() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* field = std::strstr(buf, "\nFDSize:");
  if (!field) return -1;
  return std::strtol(field + 8, nullptr, 10);
}

// A plugin that would leave too few descriptors is not started: its build
// fails with this error instead of the process failing somewhere later.
vardex::Error CheckDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return nullptr;
  long limit = static_cast<long>(lim.rlim_cur);
  // Listing the open descriptors is needed only when the table may be near
  // the limit.
  long table = DescriptorTableSize();
  if (table >= 0 && table + kPluginDescriptors + kReserveDescriptors <= limit) return nullptr;
  std::error_code ec;
  int open = OpenDescriptors(ec);
  if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system)
    return Errorf("too few free file descriptors to start the plugin: {}", ec.message());
  if (open < 0) return nullptr;
  if (open + kPluginDescriptors + kReserveDescriptors <= limit) return nullptr;
  return Errorf("too few free file descriptors to start the plugin: {} of {} in use", open, limit);
}

}  // namespace

// Shared by the Client and the watcher thread of its child, which may
// outlive it. One thread per child reads its standard output and error and
// notices its exit, blocked in one poll until something happens.
struct Client::Shared {
  std::string path;
  std::shared_ptr<base::Process> proc;

  std::atomic<bool> exited{false};
  std::atomic<bool> done_logging{false};

  base::Mutex mu_;
  base::CondVar cv;  // output, exit, end of logging, Kill
  std::string out GUARDED_BY(mu_);
  bool stdout_eof GUARDED_BY(mu_) = false;
  bool address_taken GUARDED_BY(mu_) = false;  // later standard output is dropped
  bool killed GUARDED_BY(mu_) = false;         // Kill was called: a child started later is ended at once
  Clock::time_point exit_time GUARDED_BY(mu_);

  // Standard error as logged lines; a piece without line end stands as a
  // line of its own once the child wrote nothing more for a moment
  // (watcher thread only).
  StderrLines err_lines{[this](const std::string& line) { base::LogLine(path + ": " + line); }};

  void MarkExited() {
    auto [status, err] = proc->Wait();
    (void)status;
    (void)err;
    base::Logf("{}: plugin process exited\n", path);
    {
      base::MutexLock lock(mu_);
      exit_time = Clock::now();
      exited.store(true);
    }
    cv.NotifyAll();
  }

  // Whether standard output may still deliver bytes written before the exit.
  bool StdoutMayDeliverLocked() const REQUIRES(mu_) { return !stdout_eof && Clock::now() - exit_time < kPipeGrace; }

  void Watch() {
    int out_fd = proc->StdoutFd();
    int err_fd = proc->StderrFd();
    int pid_fd = proc->PidFd();  // without one, a waiter thread marks the exit
    char buf[65536];
    while (true) {
      bool has_exited = exited.load();
      if (has_exited && out_fd < 0 && err_fd < 0) break;
      int timeout = -1;
      if (has_exited) {
        Clock::time_point give_up;
        {
          base::MutexLock lock(mu_);
          give_up = exit_time + kPipeGrace;
        }
        // A grandchild may hold the pipes open: the last bytes are given
        // up on after a moment.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        if (left <= 0) break;
        timeout = static_cast<int>(left) + 1;
      } else if (pid_fd < 0) {
        timeout = static_cast<int>(kPoll.count()) * 10;
      }
      if (err_lines.Pending() && (timeout < 0 || timeout > kPoll.count())) timeout = static_cast<int>(kPoll.count());
      pollfd fds[3];
      int n = 0, out_i = -1, err_i = -1, pid_i = -1;
      if (out_fd >= 0) out_i = n, fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) err_i = n, fds[n++] = {err_fd, POLLIN, 0};
      if (!has_exited && pid_fd >= 0) pid_i = n, fds[n++] = {pid_fd, POLLIN, 0};
      int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (rc == 0) {
        err_lines.Flush();  // nothing more came: the piece is a line of its own
        continue;
      }
      // Output first, so the lines written before the exit come before it.
      if (out_i >= 0 && fds[out_i].revents) {
        ssize_t r = ::read(out_fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        {
          base::MutexLock lock(mu_);
          if (r > 0) {
            if (!address_taken) out.append(buf, static_cast<size_t>(r));
          } else {
            stdout_eof = true;
          }
        }
        if (r <= 0) {
          proc->CloseStdout();
          out_fd = -1;
        }
        cv.NotifyAll();
      }
      if (err_i >= 0 && fds[err_i].revents) {
        ssize_t r = ::read(err_fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          err_lines.Add(std::string_view(buf, static_cast<size_t>(r)));
        } else {
          proc->CloseStderr();
          err_fd = -1;
        }
      }
      if (pid_i >= 0 && fds[pid_i].revents) MarkExited();
    }
    err_lines.Flush();
    if (pid_fd < 0) {
      base::MutexLock lock(mu_);
      cv.Wait(lock, [&] { return exited.load(); });
    }
    {
      base::MutexLock lock(mu_);
      stdout_eof = true;
      done_logging.store(true);
    }
    cv.NotifyAll();
  }
};

std::shared_ptr<Client> Client::New(ClientConfig config) {
  bool managed = config.Managed;
  std::shared_ptr<Client> c(new Client(std::move(config)));
  if (managed) {
    auto& m = TheManaged();
    base::MutexLock lock(m.mu_);
    // Once the host's clean-up has run, a new plugin would outlive the host.
    if (m.closed) {
      base::MutexLock shared_lock(c->shared_->mu_);
      c->shared_->killed = true;
    }
    m.clients.push_back(c);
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
  base::MutexLock lock(shared_->mu_);
  return shared_->cv.WaitFor(lock, timeout, [&] { return shared_->exited.load(); });
}

Result<std::string> Client::Start() {
  base::MutexLock lock(mu_);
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
    base::MutexLock lock(shared_->mu_);
    if (shared_->killed) return {"", MakeError("plugin was killed before it started")};
  }
  if (auto err = CheckDescriptors()) return {"", err};
  base::ProcessSpec launch = cfg.Cmd;
  launch.env = std::move(env);
  launch.stdin_data.reset();
  auto [proc, perr] = base::Process::Start(launch, {true, true});
  if (perr) return {"", perr};
  started_ = true;

  auto sh = shared_;
  {
    base::MutexLock lock(sh->mu_);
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

  if (sh->proc->PidFd() < 0) base::StartDetached([sh] { sh->MarkExited(); });
  base::StartDetached([sh] { sh->Watch(); });

  auto deadline = Clock::now() + cfg.StartTimeout;
  base::MutexLock lock(sh->mu_);
  while (true) {
    vardex::Error err;
    if (sh->killed) {
      // The host is ending: a plugin it starts now would wait for a
      // connection that never comes.
      return {"", MakeError("plugin was killed while starting")};
    } else if (Clock::now() > deadline) {
      err = MakeError("timeout while waiting for plugin to start");
    } else if (sh->exited.load() && !sh->StdoutMayDeliverLocked()) {
      // The exit counts once the bytes written before it have been read.
      err = MakeError("plugin exited before we could connect");
    }
    if (auto line = AddressLine(sh->out)) {
      sh->out.clear();
      sh->address_taken = true;
      ok = true;
      return {*line, nullptr};
    }
    if (err) return {"", err};
    auto wake = deadline;
    if (sh->exited.load()) wake = std::min(wake, sh->exit_time + kPipeGrace);
    sh->cv.WaitUntil(lock, wake + 1ms);
  }
}

void Client::Kill() {
  auto sh = shared_;
  std::shared_ptr<base::Process> proc;
  {
    base::MutexLock lock(sh->mu_);
    sh->killed = true;
    proc = sh->proc;
  }
  sh->cv.NotifyAll();  // a Start waiting for the address line gives up
  if (!proc) return;
  (void)proc->Kill(SIGKILL);
  base::MutexLock lock(sh->mu_);
  sh->cv.Wait(lock, [&] { return sh->done_logging.load(); });
}

vardex::Error Client::Signal(int sig) {
  auto sh = shared_;
  std::shared_ptr<base::Process> proc;
  {
    base::MutexLock lock(sh->mu_);
    proc = sh->proc;
  }
  if (!proc) return MakeError("plugin was never started");
  return proc->Kill(sig);
}

Result<std::shared_ptr<rpc::Client>> Client::RpcClient() {
  auto [address, err] = Start();
  if (err) return {nullptr, err};
  return rpc::Client::Dial(AddressToDial(address));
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
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm,
                    const Value& data) override {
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
    auto& m = TheManaged();
    base::MutexLock lock(m.mu_);
    m.closed = true;
    list.swap(m.clients);
  }
  // Every plugin is told first, so their ends overlap instead of coming
  // one after another; Kill then waits for each.
  for (auto& c : list) (void)c->Signal(SIGKILL);
  for (auto& c : list) c->Kill();
}

void ReopenManagedClients() {
  auto& m = TheManaged();
  base::MutexLock lock(m.mu_);
  m.closed = false;
}

void SetUpHost(int min_port, int max_port) {
  // Every build holds descriptors for its plugin and its connections: take
  // what the hard limit allows, as servers do (the plugins inherit it).
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  rpc::SetPortRange(min_port, max_port);
  rpc::SetSessionToken(NewSessionToken());
  rpc::SetCatchHandlerExceptions(true);
}

}  // namespace vardex::plugin
