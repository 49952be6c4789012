// Waiting for SSH through the forwarded port, and the shutdown.
#include <chrono>

#include "base/log.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"
#include "communicator/ssh/comm.h"

namespace virtualbox {

stagerun::StepAction stepWaitForSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto opts = common::PasswordSSHOptions(cfg->SSHUser, cfg->SSHPassword, AttemptPause);
  auto port = static_cast<uint16_t>(BagValue(state, kSSHHostPort));
  opts.address = [port](int) { return common::SSHAddress{"127.0.0.1", port}; };
  opts.dial_timeout = std::chrono::seconds(5);
  opts.handshake_timeout = HandshakeTimeout;
  opts.handshake_timeout_log = "SSH handshake timeout. Trying again.";
  opts.handshake_failed_log = "SSH connection fail: ";
  connector_.Start(ui, std::move(opts));
  return common::AwaitSSH(state, *ui, connector_, cfg->SSHWaitTimeout);
}

void stepWaitForSSH::Cleanup(const stagerun::Bag&) { connector_.Close(); }

}  // namespace virtualbox
