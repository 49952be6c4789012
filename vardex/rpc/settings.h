// Process settings of the RPC layer. The plugin serve functions set them from
// the environment before anything listens; the host sets them in-process.
#pragma once

#include <string>

namespace vardex::rpc {

// The inclusive port range that every listener of the process takes its port
// from. Both are 0 until set.
void SetPortRange(int min, int max);
int PortRangeMin();
int PortRangeMax();

// The per-run session token: sent first on every connection the layer dials
// and required first on every connection its listeners accept. Empty means
// connections are not authenticated.
void SetSessionToken(std::string token);
std::string SessionToken();
inline constexpr size_t kSessionTokenLength = 64;

// Whether servers created from now on turn an exception that escapes a call
// handler into that call's error reply. Off in the plugins (an escaping
// exception ends the process); the host turns it on. Server::SetCatchExceptions
// overrides it for one server.
void SetCatchHandlerExceptions(bool on);
bool CatchHandlerExceptions();

}  // namespace vardex::rpc
