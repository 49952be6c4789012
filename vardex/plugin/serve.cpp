#include "vardex/plugin/serve.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/services.h"
#include "vardex/rpc/settings.h"

namespace vardex::plugin {
namespace {

// A signed decimal integer that fits in 32 bits: optional sign, digits only.
Result<int> ParsePort(const char* name) {
  const char* raw = std::getenv(name);
  std::string text = raw ? raw : "";
  auto invalid = [&] { return Result<int>{0, Errorf("parsing {} {:?}: invalid syntax", name, text)}; };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return invalid();
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return invalid();
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return {0, Errorf("parsing {} {:?}: value out of range", name, text)};
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return {0, Errorf("parsing {} {:?}: value out of range", name, text)};
  return {static_cast<int>(v), nullptr};
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The served component's calls that still run, so that a plugin whose
// host is gone can end them and wait for them.
class InFlight {
 public:
  // False once closed: nothing new starts without a host.
  bool Enter() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void Leave() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    --running_;
    cv_.NotifyAll();
  }
  void Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  // Whether no call runs, waiting up to timeout for it.
  bool Idle(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return running_ == 0; });
  }
  void WaitIdle() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Runs f as one counted call; gone instead once the host is gone.
template <typename R, typename F>
R Counted(InFlight& calls, R gone, F&& f) {
  if (!calls.Enter()) return gone;
  struct Leave {
    InFlight& calls;
    ~Leave() { calls.Leave(); }
  } leave{calls};
  return f();
}

vardex::Error HostGoneError() { return MakeError("the host is gone"); }

class WatchedBuilder : public vardex::Builder {
 public:
  WatchedBuilder(std::shared_ptr<vardex::Builder> inner, std::shared_ptr<InFlight> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  void Cancel() override { inner_->Cancel(); }
  vardex::Error Prepare(const std::vector<Value>& raws) override { return inner_->Prepare(raws); }
  Result<std::shared_ptr<vardex::Artifact>> Run(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Hook> hook,
                                                std::shared_ptr<vardex::Cache> cache) override {
    using R = Result<std::shared_ptr<vardex::Artifact>>;
    return Counted(*calls_, R{nullptr, HostGoneError()}, [&] { return inner_->Run(ui, hook, cache); });
  }

 private:
  std::shared_ptr<vardex::Builder> inner_;
  std::shared_ptr<InFlight> calls_;
};

class WatchedCommand : public vardex::Command {
 public:
  WatchedCommand(std::shared_ptr<vardex::Command> inner, std::shared_ptr<InFlight> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  std::string Help() override { return inner_->Help(); }
  std::string Synopsis() override { return inner_->Synopsis(); }
  int Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) override {
    return Counted(*calls_, 1, [&] { return inner_->Run(env, args); });
  }

 private:
  std::shared_ptr<vardex::Command> inner_;
  std::shared_ptr<InFlight> calls_;
};

class WatchedPostProcessor : public vardex::PostProcessor {
 public:
  WatchedPostProcessor(std::shared_ptr<vardex::PostProcessor> inner, std::shared_ptr<InFlight> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  vardex::Error Configure(const Value& raw) override { return inner_->Configure(raw); }
  Result<std::shared_ptr<vardex::Artifact>> PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                        std::shared_ptr<vardex::Artifact> artifact) override {
    using R = Result<std::shared_ptr<vardex::Artifact>>;
    return Counted(*calls_, R{nullptr, HostGoneError()}, [&] { return inner_->PostProcess(ui, artifact); });
  }

 private:
  std::shared_ptr<vardex::PostProcessor> inner_;
  std::shared_ptr<InFlight> calls_;
};

class WatchedProvisioner : public vardex::Provisioner {
 public:
  WatchedProvisioner(std::shared_ptr<vardex::Provisioner> inner, std::shared_ptr<InFlight> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  vardex::Error Prepare(const std::vector<Value>& raws) override { return inner_->Prepare(raws); }
  vardex::Error Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) override {
    return Counted(*calls_, HostGoneError(), [&] { return inner_->Provision(ui, comm); });
  }

 private:
  std::shared_ptr<vardex::Provisioner> inner_;
  std::shared_ptr<InFlight> calls_;
};

// A write to the host's closed log pipe fails instead of ending the
// process. A handler rather than SIG_IGN: children start with the default.
void KeepOnBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Serves until the host is gone (its connection closed, or the process
// that started this one ended), then runs stop, which ends the work under
// way as an interrupt would and waits for it, and exits.
void ServeOrExit(std::shared_ptr<rpc::Server> server, std::function<void()> stop) {
  SwallowInterrupts();
  KeepOnBrokenPipes();
  rpc::WatchHost();
  auto lost = [stop](const char* why) {
    static std::once_flag once;
    std::call_once(once, [&] {
      base::Logf("{}: ending the work under way, then exiting.", why);
      rpc::SetHostLost();
      stop();
      Exit(0);
    });
  };
  pid_t parent = ::getppid();
  base::StartDetached([parent, lost] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lost("The host process is gone");
  });
  if (auto err = Serve(std::move(server))) {
    base::Logf("ERROR: {}", err->Error());
    Exit(1);
  }
  lost("The host closed the connection");
}

}  // namespace

void SwallowInterrupts() {
  // A closed terminal or a kill of the job signals the host's whole process
  // group, plugins included; they must live on for the host's clean-up, as
  // after Ctrl-C. The host ends them when it is done.
  base::InterruptHub::Catch(SIGTERM);
  base::InterruptHub::Catch(SIGHUP);
  auto slot = base::InterruptHub::Subscribe();
  base::StartDetached([slot] {
    slot->Wait();
    // The one a lost host raises is no signal.
    if (!rpc::HostLost()) base::LogLine("Received interrupt signal. Ignoring.");
  });
}

vardex::Error Serve(std::shared_ptr<rpc::Server> server) {
  const char* cookie = std::getenv(kEnvMagicCookie);
  if (!cookie || std::string(cookie) != kMagicCookieValue) return MakeError(kNotByHand);

  // Read once and removed, so children (VBoxManage, ssh) never see it.
  // The bytes are overwritten too: unsetting alone leaves them in the
  // environment block that /proc/PID/environ shows.
  char* token_env = std::getenv(kEnvSessionToken);
  std::string token = token_env ? token_env : "";
  if (token_env) {
    volatile char* p = token_env;
    for (size_t i = 0; i < token.size(); ++i) p[i] = 'x';
  }
  ::unsetenv(kEnvSessionToken);
  if (token.empty()) {
    base::Logf("WARNING: {} is not set: connections to this plugin are not authenticated", kEnvSessionToken);
  } else if (!ValidSessionToken(token)) {
    return Errorf("{} must be 64 hexadecimal characters", kEnvSessionToken);
  }

  auto [min, merr] = ParsePort(kEnvMinPort);
  if (merr) return merr;
  auto [max, xerr] = ParsePort(kEnvMaxPort);
  if (xerr) return xerr;
  base::Logf("Plugin minimum port: {}\n", min);
  base::Logf("Plugin maximum port: {}\n", max);
  rpc::SetPortRange(min, max);
  rpc::SetSessionToken(token);

  if (min > max) return Errorf("empty port range: minimum port {} is above maximum port {}", min, max);
  base::Socket sock, spare;
  for (long port = min; port <= max; ++port) {
    int e = 0;
    auto [s, err] = rpc::ListenLoopback(static_cast<int>(port), &e, &spare);
    if (!err) {
      sock = std::move(s);
      break;
    }
    if (e != EADDRINUSE || port == max) return err;
  }
  auto [listener, lerr] = rpc::Listener::Open(std::move(sock));
  if (lerr) return lerr;
  // The ports below are taken, by other plugins mostly: the hand-overs need
  // not try each of them again.
  rpc::SearchAbove(listener->Port());

  std::string address = ":" + std::to_string(listener->Port());
  base::Logf("Plugin address: {}\n", address);
  std::string line = address + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  base::LogLine("Waiting for connection...");
  auto [conn, aerr] = listener->AcceptAuthenticated();
  if (aerr) {
    base::Logf("Error accepting connection: {}\n", aerr->Error());
    return aerr;
  }
  base::LogLine("Serving a plugin connection...");
  server->ServeConn(std::move(conn));
  return nullptr;
}

void ServeBuilder(std::shared_ptr<vardex::Builder> builder) {
  base::LogLine("Preparing to serve a builder plugin...");
  auto calls = std::make_shared<InFlight>();
  auto server = rpc::Server::New();
  rpc::RegisterBuilder(*server, std::make_shared<WatchedBuilder>(builder, calls));
  ServeOrExit(server, [builder, calls] {
    // A Cancel that comes before the run has its runner does nothing, so it
    // is repeated until the run has ended; one during the run returns only
    // after its clean-up.
    calls->Close();
    while (!calls->Idle(std::chrono::milliseconds(0))) {
      builder->Cancel();
      calls->Idle(std::chrono::milliseconds(200));
    }
  });
}

void ServeCommand(std::shared_ptr<vardex::Command> command) {
  base::LogLine("Preparing to serve a command plugin...");
  auto calls = std::make_shared<InFlight>();
  auto server = rpc::Server::New();
  rpc::RegisterCommand(*server, std::make_shared<WatchedCommand>(command, calls));
  ServeOrExit(server, [calls] {
    // The build command cancels its builds on an interrupt.
    calls->Close();
    base::InterruptHub::Raise();
    calls->WaitIdle();
  });
}

void ServePostProcessor(std::shared_ptr<vardex::PostProcessor> p) {
  base::LogLine("Preparing to serve a post-processor plugin...");
  auto calls = std::make_shared<InFlight>();
  auto server = rpc::Server::New();
  rpc::RegisterPostProcessor(*server, std::make_shared<WatchedPostProcessor>(p, calls));
  ServeOrExit(server, [calls] {
    calls->Close();
    calls->WaitIdle();
  });
}

void ServeProvisioner(std::shared_ptr<vardex::Provisioner> p) {
  base::LogLine("Preparing to serve a provisioner plugin...");
  auto calls = std::make_shared<InFlight>();
  auto server = rpc::Server::New();
  rpc::RegisterProvisioner(*server, std::make_shared<WatchedProvisioner>(p, calls));
  // Its remote command ends with the host's connections.
  ServeOrExit(server, [calls] {
    calls->Close();
    calls->WaitIdle();
  });
}

}  // namespace vardex::plugin
