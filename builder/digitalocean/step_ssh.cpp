// The SSH connection to the droplet.
#include "base/log.h"
#include "builder/digitalocean/step_util.h"
#include "builder/digitalocean/steps.h"
#include "communicator/ssh/ssh.h"

namespace digitalocean {

// Failed handshakes that are tried again; the next one ends the wait.
constexpr int kHandshakeRetries = 5;

stagerun::StepAction stepConnectSSH::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  if (auto err = common::CheckSSHPort(cfg->SSHPort)) return Fail(state, err);
  auto keys = std::make_shared<ssh::SimpleKeychain>();
  if (auto err = keys->AddPEMKey(BagValue(state, kPrivateKey)))
    return Fail(state, vardex::Errorf("Error setting up SSH config: {}", err->Error()));
  std::string ip = BagValue(state, kDropletIP);
  if (ip.empty()) return Fail(state, vardex::MakeError("Error connecting to SSH: the droplet has no IP address"));

  common::SSHConnectOptions opts;
  opts.client.User = cfg->SSHUsername;
  opts.client.Auth.emplace_back(keys);
  opts.pause = timings_.SSHAttemptPause;
  opts.address = [ip, port = static_cast<uint16_t>(cfg->SSHPort)](int attempt) {
    base::Logf("Opening TCP conn for SSH to {}:{} (attempt {})", ip, port, attempt);
    return common::SSHAddress{ip, port};
  };
  opts.dial_timeout = timings_.SSHDialLimit;
  opts.handshake_limit = kHandshakeRetries + 1;
  opts.handshake_log = "TCP connection made. Attempting SSH handshake.";
  opts.handshake_failed_log = "SSH handshake error: ";
  opts.connected_log = "Connected to SSH!";

  ui->Say("Connecting to the droplet via SSH...");
  connector_.Start(ui, std::move(opts));
  return common::AwaitSSHConnection(
      state, connector_, cfg->SSHTimeout, [&](vardex::Error err) { return Fail(state, err); }, timings_.CancelCheck);
}

void stepConnectSSH::Cleanup(const stagerun::Bag&) { connector_.Close(); }

}  // namespace digitalocean
