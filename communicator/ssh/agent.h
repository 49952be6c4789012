// The key ring answers libssh as an in-process SSH agent (the agent
// protocol over a socket pair): identities from Key in order, signatures
// from Sign with the hash the request's flags ask for.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "communicator/ssh/keys.h"

namespace ssh {

// The reply to one request of the agent protocol (the message without its
// length): the identities, a signature, or a failure.
std::string AgentReply(const SimpleKeychain& keys, const std::string& request);

class KeychainAgent {
 public:
  static vardex::Result<std::unique_ptr<KeychainAgent>> Start(std::shared_ptr<SimpleKeychain> keys);
  // Stops serving and waits for the serving thread.
  ~KeychainAgent();

  // The client end; whoever takes it owns it.
  int TakeClientFd();

 private:
  KeychainAgent() = default;
  void Serve();
  std::shared_ptr<SimpleKeychain> keys_;
  int client_fd_ = -1;
  int server_fd_ = -1;
  std::thread thread_;
};

}  // namespace ssh
