// The host's half of the start-up handshake: a Client starts one plugin
// executable, waits for its address line, and hands out the plugin's
// component as a proxy inside a wrapper that keeps a crashed plugin from
// taking the host down.
//
// The plugin serves only its first connection, so the host takes the
// component of a Client once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "vardex/core.h"
#include "vardex/rpc/client.h"

namespace vardex::plugin {

struct ClientConfig {
  // Program path, arguments and extra environment entries of the plugin.
  // The launcher adds the host's environment and the handshake entries, and
  // connects standard output and error itself.
  base::ProcessSpec Cmd;
  // Killed by KillManagedClients when the host ends.
  bool Managed = false;
  int MinPort = 0;
  int MaxPort = 0;
  std::chrono::milliseconds StartTimeout{std::chrono::minutes(1)};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A launcher marked Managed is added to the process-wide list of
  // KillManagedClients.
  static std::shared_ptr<Client> New(ClientConfig config);
  ~Client();

  // Starts the plugin once and waits for its address line; later calls
  // return the same address, also after the plugin has ended.
  Result<std::string> Start() EXCLUDES(mu_);
  bool Exited() const;
  // Ends the plugin (SIGKILL) and returns once everything it wrote to
  // standard error has been logged. At once when it was never started; a
  // Start after Kill fails without starting anything.
  void Kill();
  // Sends a signal to a started plugin that has not ended (the host forwards
  // interrupts to its command plugin).
  vardex::Error Signal(int sig);

  Result<std::shared_ptr<vardex::Builder>> Builder();
  Result<std::shared_ptr<vardex::Command>> Command();
  Result<std::shared_ptr<vardex::Hook>> Hook();
  Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor();
  Result<std::shared_ptr<vardex::Provisioner>> Provisioner();

  const std::string& Path() const { return config_->Cmd.path; }

  // Waits up to `timeout` for the plugin to end; true once it has. The
  // wrappers use it because a broken connection is noticed slightly before
  // the plugin's exit.
  bool WaitExited(std::chrono::milliseconds timeout) const;

 private:
  explicit Client(ClientConfig config);
  Result<std::shared_ptr<rpc::Client>> RpcClient();
  Result<std::string> StartLocked() REQUIRES(mu_);

  struct Shared;  // what the child's watcher thread shares with the Client

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<Shared> shared_;
  base::Mutex mu_;  // held for the whole of Start
  std::string address_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  vardex::Error start_err_ GUARDED_BY(mu_);  // a failed start is not retried
};

// Kills every managed launcher (waiting for each one's log to drain). The
// host calls it as it ends: a managed launcher made or started afterwards
// never starts its plugin, which would otherwise outlive the host.
void KillManagedClients();
// Tests: managed launchers made from now on start again, as in a new host.
void ReopenManagedClients();

// The host's process settings: the port range of its own listeners and its
// plugins, a fresh session token for this run, RPC call handlers that turn
// an escaping exception into the call's error reply, and the soft descriptor
// limit raised to the hard one. Called once at
// start, before anything listens or dials.
void SetUpHost(int min_port, int max_port);

}  // namespace vardex::plugin
