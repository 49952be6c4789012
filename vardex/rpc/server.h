// The RPC server: operations registered as "Service.Operation", one
// connection served at a time per ServeConn, every incoming call on a thread
// of its own so that calls on one connection overlap (up to
// kMaxCallsInFlight). A thread that cannot be had fails its call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/socket.h"
#include "base/value.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc {

// One operation: takes the argument value, returns the reply value or an
// error, whose text alone becomes the reply.
using Handler = std::function<Result<Value>(const Value& args)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server();
  static std::shared_ptr<Server> New() { return std::make_shared<Server>(); }

  // Registers an operation under its full name ("Ui.Say"). All registration
  // happens before the server is served.
  void Handle(const std::string& method, Handler handler);
  bool Has(const std::string& method) const { return handlers_.count(method) > 0; }

  // When on, an exception that escapes a handler becomes that call's error
  // reply; when off it ends the process. Defaults to CatchHandlerExceptions().
  void SetCatchExceptions(bool on) { catch_exceptions_ = on; }

  // Serves one connection until it ends; calls still running then finish on
  // their own threads (their replies are dropped).
  void ServeConn(base::Socket conn);

  // Runs one call as a connection would (tests and relays).
  Result<Value> Dispatch(const std::string& method, const Value& args) const;

 private:
  std::map<std::string, Handler> handlers_;
  bool catch_exceptions_;
};

}  // namespace vardex::rpc
