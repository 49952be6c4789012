// Proxies and servers of every core interface.
//
// A proxy implements its core interface over one RPC connection (a Client)
// and holds only that connection; proxies that a receiver makes for one
// handed-over server share it. A server record holds the real object; its
// Register function makes the operations callable as "Service.Operation".
//
// Failure policy of the proxies, per operation:
// - raises CallFailure: Ui.Error/Message/Say, the four Cache operations,
//   Builder.Cancel, the three Command operations, Environment.Cache/Ui;
// - returns the failure as the error result: everything else with an error
//   result (Ui.Ask with an empty answer, Environment.Cli with status 0);
// - ignores it: Artifact.BuilderId/Files/Id/String return empty values.
//
// Objects passed to a proxy operation are served to the peer on a new
// single-use listener for as long as the peer keeps the connection.
//
// Each Register function wraps the object in its server record and
// registers it on the server under its service name.
#pragma once

#include "vardex/rpc/communicator.h"
#include "vardex/rpc/components.h"
#include "vardex/rpc/ui_cache.h"
