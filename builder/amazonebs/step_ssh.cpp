// Waiting for SSH on the instance: a worker retries the TCP connection
// while the step watches the time-out and the cancellation.
#include "base/log.h"
#include "builder/amazonebs/steps.h"
#include "communicator/ssh/comm.h"

namespace amazonebs {

stepConnectSSH::stepConnectSSH(Timing timing, DialFn dial) : timing_(timing), dial_(std::move(dial)) {}

stagerun::StepAction stepConnectSSH::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  if (auto err = common::CheckSSHPort(cfg->SSHPort)) return Fail(state, err);
  auto keychain = std::make_shared<ssh::SimpleKeychain>();
  if (auto err = keychain->AddPEMKey(BagValue(state, kPrivateKey))) {
    return Fail(state, vardex::Errorf("Error setting up SSH config: {}", err->Error()));
  }
  common::SSHConnectOptions opts;
  opts.client.User = cfg->SSHUsername;
  opts.client.Auth.emplace_back(keychain);
  opts.headline = "Connecting to the instance via SSH...";
  opts.pause = timing_.DialPause;
  auto instance = BagValue(state, kInstance);
  opts.address = [host = instance.DNSName, port = static_cast<uint16_t>(cfg->SSHPort)](int attempt) {
    base::Logf("Opening TCP conn for SSH to {}:{} (attempt {})", host, port, attempt);
    return common::SSHAddress{host, port};
  };
  // No limit of its own: the step's time-out, or the give-up, ends a dial.
  if (dial_) {
    opts.dial = [dial = dial_](const std::string& host, uint16_t port, const std::function<bool()>&) {
      return dial(host, port);
    };
  }
  // The instance answers one handshake: a failure ends the step.
  opts.handshake_limit = 1;
  opts.dial_failed_log = "TCP connection to SSH failed: ";
  connector_.Start(ui, std::move(opts));
  return common::AwaitSSHConnection(state, connector_, cfg->SSHTimeout,
                                    [&](vardex::Error err) { return Fail(state, err); });
}

void stepConnectSSH::Cleanup(const stagerun::Bag&) { connector_.Close(); }

}  // namespace amazonebs
