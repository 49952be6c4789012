#include "vardex/plugin/serve.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/interrupt.h"
#include "base/log.h"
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

void ServeOrExit(std::shared_ptr<rpc::Server> server) {
  SwallowInterrupts();
  if (auto err = Serve(std::move(server))) {
    base::Logf("ERROR: {}", err->Error());
    Exit(1);
  }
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
    base::LogLine("Received interrupt signal. Ignoring.");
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
  auto server = rpc::Server::New();
  rpc::RegisterBuilder(*server, std::move(builder));
  ServeOrExit(server);
}

void ServeCommand(std::shared_ptr<vardex::Command> command) {
  base::LogLine("Preparing to serve a command plugin...");
  auto server = rpc::Server::New();
  rpc::RegisterCommand(*server, std::move(command));
  ServeOrExit(server);
}

void ServePostProcessor(std::shared_ptr<vardex::PostProcessor> p) {
  base::LogLine("Preparing to serve a post-processor plugin...");
  auto server = rpc::Server::New();
  rpc::RegisterPostProcessor(*server, std::move(p));
  ServeOrExit(server);
}

void ServeProvisioner(std::shared_ptr<vardex::Provisioner> p) {
  base::LogLine("Preparing to serve a provisioner plugin...");
  auto server = rpc::Server::New();
  rpc::RegisterProvisioner(*server, std::move(p));
  ServeOrExit(server);
}

}  // namespace vardex::plugin
