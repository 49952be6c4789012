// Proxy and server of the Communicator and its remote commands (failure
// policy: services.h).
#pragma once

#include <memory>
#include <string>

#include "vardex/core.h"
#include "vardex/rpc/client.h"
#include "vardex/rpc/server.h"

namespace vardex::rpc {

void RegisterCommunicator(Server& server, std::shared_ptr<vardex::Communicator> comm);

class CommunicatorProxy : public vardex::Communicator {
 public:
  explicit CommunicatorProxy(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Returns once every byte has reached the sink.
  vardex::Error Download(const std::string& path, std::shared_ptr<ByteSink> sink) override;
  // Returns once the command has started. Its last output bytes reach the
  // sinks before Exited is set; an exit record that cannot be read sets a
  // non-zero status (kLostExitStatus).
  vardex::Error Start(std::shared_ptr<RemoteCmd> cmd) override;
  vardex::Error Upload(const std::string& path, std::shared_ptr<ByteSource> source) override;

 private:
  std::shared_ptr<Client> client_;
};

// The exit status of a remote command whose exit record was lost.
inline constexpr int64_t kLostExitStatus = -1;

}  // namespace vardex::rpc
