// Serving a plugin's one component to the host. Each plugin's main creates
// its component and calls the matching function, which
// - checks VARDEX_PLUGIN_MAGIC_COOKIE (a plugin started by hand logs
//   "ERROR: Please do not execute plugins directly. ..." and exits 1),
// - reads and removes VARDEX_PLUGIN_SESSION_TOKEN (absent: one warning line,
//   connections are then not authenticated),
// - reads VARDEX_PLUGIN_MIN_PORT / VARDEX_PLUGIN_MAX_PORT into the process's
//   port range, listens on the first free port of 127.0.0.1 in it, writes
//   ":<port>\n" to standard output (the only output),
// - serves the first connection until the host is gone (the connection
//   closed, or the process that started the plugin ended, noticed within a
//   second); then ends the work under way as an interrupt would (a
//   builder's run is cancelled and cleans up, the build command cancels its
//   builds, other calls run to their end), with Ui lines going to the log,
//   and exits 0; every start-up failure logs "ERROR: %s" and exits 1,
// - logs the first interrupt signal ("Received interrupt signal. Ignoring.")
//   and ignores every one; a write to a closed pipe fails without ending it.
#pragma once

#include <memory>

#include "base/error.h"
#include "vardex/core.h"
#include "vardex/rpc/server.h"

namespace vardex::plugin {

void ServeBuilder(std::shared_ptr<vardex::Builder> builder);
void ServeCommand(std::shared_ptr<vardex::Command> command);
void ServePostProcessor(std::shared_ptr<vardex::PostProcessor> p);
void ServeProvisioner(std::shared_ptr<vardex::Provisioner> p);

// The shared steps behind the four functions, for tests: the handshake,
// the listener, the address line and serving the first connection.
vardex::Error Serve(std::shared_ptr<rpc::Server> server);
// Ignores interrupt signals (SIGINT, SIGTERM, SIGHUP) from now on, logging
// the first one.
void SwallowInterrupts();

}  // namespace vardex::plugin
