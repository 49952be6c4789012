// The SSH communicator: remote commands under a pseudo-terminal and single
// file uploads through a remote "scp -vt" sink, over a connection the
// caller dialled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/socket.h"
#include "communicator/ssh/keys.h"
#include "vardex/core.h"

namespace ssh {

using AuthMethod = std::variant<Password, std::shared_ptr<SimpleKeychain>>;

struct ClientConfig {
  std::string User;
  std::vector<AuthMethod> Auth;  // tried in order
};

// Runs the SSH handshake and authentication over a connected socket. The
// socket stays the caller's: the communicator works on a duplicate of it.
vardex::Result<std::shared_ptr<vardex::Communicator>> New(const base::Socket& conn, const ClientConfig& config);

// The remote directory and file name of an upload path ("/" separated).
std::pair<std::string, std::string> SplitRemotePath(const std::string& path);
// The header line of the record written to the scp sink for one file;
// the content and one zero byte follow it.
std::string ScpHeader(const std::string& name, uint64_t size);

}  // namespace ssh
