// The component services: "Artifact", "Builder", "Command", "Environment",
// "Hook", "PostProcessor" and "Provisioner".
#include "vardex/rpc/components.h"

#include "base/log.h"
#include "vardex/rpc/communicator.h"
#include "vardex/rpc/pool.h"
#include "vardex/rpc/service_util.h"
#include "vardex/rpc/settings.h"
#include "vardex/rpc/ui_cache.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
using detail::Fail;
using detail::MustCall;
using detail::Ok;

namespace {

// Configuration values are refused past the nesting limit; the frame
// decoder has already bounded the depth it walked.
Error CheckValues(const std::vector<Value>& values) {
  for (const auto& v : values)
    if (auto err = CheckDepth(v)) return err;
  return nullptr;
}

// The reply of an operation whose result is an error value.
vardex::Error ErrorReply(const Result<Value>& r) {
  if (r.err) return r.err;
  auto [err, derr] = ErrorFromValue(r.value);
  return derr ? derr : err;
}

// A new server holding one object, handed over; its address.
template <typename T>
Result<std::string> HandOverObject(void (*reg)(Server&, std::shared_ptr<T>), std::shared_ptr<T> obj) {
  auto server = Server::New();
  reg(*server, std::move(obj));
  return ServeSingleConn(server);
}

// Dials the address of a handed-over result; absent for an empty address.
template <typename Proxy, typename T>
Result<std::shared_ptr<T>> DialResult(const std::string& address) {
  if (address.empty()) return {nullptr, nullptr};
  auto [client, err] = Client::Dial(address);
  if (err) return {nullptr, err};
  return {std::make_shared<Proxy>(client), nullptr};
}

// The reply of an artifact-returning operation: {Err, RPCAddress}.
Result<std::shared_ptr<vardex::Artifact>> ArtifactResponse(const Value& rec) {
  if (auto rerr = record::Record(rec)) return {nullptr, rerr};
  auto [err, derr] = ErrorFromValue(record::Field(rec, "Err"));
  if (derr) return {nullptr, derr};
  if (err) return {nullptr, err};
  std::string address;
  if (auto aerr = record::Text(record::Field(rec, "RPCAddress"), &address)) return {nullptr, aerr};
  return DialResult<ArtifactProxy, vardex::Artifact>(address);
}

// {Err, RPCAddress} for a component's artifact result: handed over only
// when it comes without an error.
Value ArtifactResult(const Result<std::shared_ptr<vardex::Artifact>>& r) {
  vardex::Error err = r.err;
  std::string address;
  if (!err && r.value) {
    auto [addr, herr] = HandOverObject(&RegisterArtifact, r.value);
    if (herr) err = herr;
    address = addr;
  }
  return Value{{"Err", ErrorToValue(NewBasicError(err))}, {"RPCAddress", address}};
}

// Reads the text argument of a handler.
#define VARDEX_TEXT_ARG(var, args) \
  std::string var;                 \
  if (auto arg_err = record::Text(args, &var)) return Fail(arg_err)

}  // namespace

// ---- Artifact

std::string ArtifactProxy::BuilderId() { return detail::ReplyText(client_->Call("Artifact.BuilderId", Value())).value; }
std::string ArtifactProxy::Id() { return detail::ReplyText(client_->Call("Artifact.Id", Value())).value; }
std::string ArtifactProxy::String() { return detail::ReplyText(client_->Call("Artifact.String", Value())).value; }

std::vector<std::string> ArtifactProxy::Files() {
  auto [reply, err] = client_->Call("Artifact.Files", Value());
  std::vector<std::string> files;
  if (err || record::Texts(reply, &files)) return {};
  return files;
}

vardex::Error ArtifactProxy::Destroy() { return ErrorReply(client_->Call("Artifact.Destroy", Value())); }

void RegisterArtifact(Server& server, std::shared_ptr<vardex::Artifact> a) {
  server.Handle("Artifact.BuilderId", [a](const Value&) { return Ok(a->BuilderId()); });
  server.Handle("Artifact.Destroy", [a](const Value&) { return Ok(ErrorToValue(NewBasicError(a->Destroy()))); });
  server.Handle("Artifact.Files", [a](const Value&) { return Ok(Value(a->Files())); });
  server.Handle("Artifact.Id", [a](const Value&) { return Ok(a->Id()); });
  server.Handle("Artifact.String", [a](const Value&) { return Ok(a->String()); });
}

// ---- Builder

void BuilderProxy::Cancel() { MustCall(*client_, "Builder.Cancel", Value()); }

vardex::Error BuilderProxy::Prepare(const std::vector<Value>& raws) {
  return ErrorReply(client_->Call("Builder.Prepare", Value{{"Configs", Value(raws)}}));
}

Result<std::shared_ptr<vardex::Artifact>> BuilderProxy::Run(std::shared_ptr<vardex::Ui> ui,
                                                            std::shared_ptr<vardex::Hook> hook,
                                                            std::shared_ptr<vardex::Cache> cache) {
  auto server = Server::New();
  if (cache) RegisterCache(*server, cache);
  if (hook) RegisterHook(*server, hook);
  if (ui) RegisterUi(*server, ui);
  // The answer listener first, so it takes the lower free port.
  auto [answer, lerr] = ListenInRange();
  if (lerr) return {nullptr, lerr};
  auto [handed, herr] = ServeSingleConnAbandonable(server);
  if (herr) return {nullptr, herr};
  auto [reply, err] =
      client_->Call("Builder.Run", Value{{"RPCAddress", handed.address}, {"ResponseAddress", answer->Address()}});
  if (err) {
    handed.Abandon();
    return {nullptr, err};
  }
  // The answer comes through the host: a lost host ends the wait.
  uint64_t wake = OnHostLost([answer = answer] { answer->Shutdown(); });
  auto [conn, aerr] = answer->AcceptAuthenticated();
  ForgetHostLost(wake);
  Value rec;
  if (!aerr) {
    auto read = ReadRecord(conn);
    rec = std::move(read.value);
    aerr = read.err;
    if (!aerr) aerr = record::Record(rec);
  }
  conn.Close();
  if (aerr) {
    base::LogLine(aerr->Error());
    return {nullptr, aerr};
  }
  return ArtifactResponse(rec);
}

void RegisterBuilder(Server& server, std::shared_ptr<vardex::Builder> b) {
  server.Handle("Builder.Cancel", [b](const Value&) {
    b->Cancel();
    return Ok();
  });
  server.Handle("Builder.Prepare", [b](const Value& args) -> Result<Value> {
    if (auto err = record::Record(args)) return Fail(err);
    std::vector<Value> configs;
    if (auto err = record::List(record::Field(args, "Configs"), &configs)) return Fail(err);
    if (auto err = CheckValues(configs)) return Fail(err);
    return Ok(ErrorToValue(NewBasicError(b->Prepare(configs))));
  });
  server.Handle("Builder.Run", [b](const Value& args) -> Result<Value> {
    std::string address, response;
    if (auto err = record::Text(record::Field(args, "RPCAddress"), &address)) return Fail(err);
    if (auto err = record::Text(record::Field(args, "ResponseAddress"), &response)) return Fail(err);
    auto [client, cerr] = Client::Dial(address);
    if (cerr) return Fail(cerr);
    auto [conn, derr] = DialAddress(response);
    if (derr) return Fail(derr);
    auto answer = std::make_shared<base::Socket>(std::move(conn));
    Go([b, client = client, answer] {
      auto run = [&] {
        return b->Run(std::make_shared<UiProxy>(client), std::make_shared<HookProxy>(client),
                      std::make_shared<CacheProxy>(client));
      };
      Result<std::shared_ptr<vardex::Artifact>> result;
      if (!CatchHandlerExceptions()) {
        result = run();
      } else {
        // The host: a builder whose process crashed mid-run fails this run only.
        try {
          result = run();
        } catch (const std::exception& e) {
          result = {nullptr, MakeError(e.what())};
        }
      }
      (void)WriteRecord(*answer, ArtifactResult(result));  // a failure to write is ignored
      answer->Shutdown();
    });
    return Ok();
  });
}

// ---- Command

std::string CommandProxy::Help() {
  auto [text, err] = detail::ReplyText({MustCall(*client_, "Command.Help", Value()), nullptr});
  if (err) throw CallFailure(err);
  return text;
}

std::string CommandProxy::Synopsis() {
  auto [text, err] = detail::ReplyText({MustCall(*client_, "Command.Synopsis", 0), nullptr});
  if (err) throw CallFailure(err);
  return text;
}

int CommandProxy::Run(std::shared_ptr<vardex::Environment> env, const std::vector<std::string>& args) {
  auto server = Server::New();
  RegisterEnvironment(*server, env);
  auto [handed, herr] = ServeSingleConnAbandonable(server);
  if (herr) throw CallFailure(herr);
  auto [reply, err] = client_->Call("Command.Run", Value{{"RPCAddress", handed.address}, {"Args", args}});
  if (err) {
    handed.Abandon();
    throw CallFailure(err);
  }
  int64_t status = 0;
  if (auto err = record::Int(reply, &status)) throw CallFailure(err);
  return static_cast<int>(status);
}

void RegisterCommand(Server& server, std::shared_ptr<vardex::Command> c) {
  server.Handle("Command.Help", [c](const Value&) { return Ok(c->Help()); });
  server.Handle("Command.Synopsis", [c](const Value&) { return Ok(c->Synopsis()); });
  server.Handle("Command.Run", [c](const Value& args) -> Result<Value> {
    std::string address;
    std::vector<std::string> list;
    if (auto err = record::Text(record::Field(args, "RPCAddress"), &address)) return Fail(err);
    if (auto err = record::Texts(record::Field(args, "Args"), &list)) return Fail(err);
    auto [client, cerr] = Client::Dial(address);
    if (cerr) return Fail(cerr);
    return Ok(c->Run(std::make_shared<EnvironmentProxy>(client), list));
  });
}

// ---- Environment

Result<std::shared_ptr<vardex::Builder>> EnvironmentProxy::Builder(const std::string& name) {
  auto [address, err] = detail::ReplyText(client_->Call("Environment.Builder", name));
  if (err) return {nullptr, err};
  return DialResult<BuilderProxy, vardex::Builder>(address);
}

Result<std::shared_ptr<vardex::Hook>> EnvironmentProxy::Hook(const std::string& name) {
  auto [address, err] = detail::ReplyText(client_->Call("Environment.Hook", name));
  if (err) return {nullptr, err};
  return DialResult<HookProxy, vardex::Hook>(address);
}

Result<std::shared_ptr<vardex::PostProcessor>> EnvironmentProxy::PostProcessor(const std::string& name) {
  auto [address, err] = detail::ReplyText(client_->Call("Environment.PostProcessor", name));
  if (err) return {nullptr, err};
  return DialResult<PostProcessorProxy, vardex::PostProcessor>(address);
}

Result<std::shared_ptr<vardex::Provisioner>> EnvironmentProxy::Provisioner(const std::string& name) {
  auto [address, err] = detail::ReplyText(client_->Call("Environment.Provisioner", name));
  if (err) return {nullptr, err};
  return DialResult<ProvisionerProxy, vardex::Provisioner>(address);
}

std::shared_ptr<vardex::Cache> EnvironmentProxy::Cache() {
  auto [reply, cerr] = client_->Call("Environment.Cache", Value());
  // Without a host, a cache on the broken connection: each of its
  // operations fails as a lost call does.
  if (cerr && detail::LostToGoneHost(*client_, "Environment.Cache", cerr)) return std::make_shared<CacheProxy>(client_);
  if (cerr) throw CallFailure(cerr);
  auto [address, err] = detail::ReplyText({reply, nullptr});
  if (!err && address.empty()) err = MakeError("the environment has no cache");
  if (err) throw CallFailure(err);
  auto [client, derr] = Client::Dial(address);
  if (derr && HostGone()) return std::make_shared<CacheProxy>(client_);
  if (derr) throw CallFailure(derr);
  return std::make_shared<CacheProxy>(client);
}

std::shared_ptr<vardex::Ui> EnvironmentProxy::Ui() {
  std::string held;
  std::shared_ptr<vardex::Ui> cached;
  {
    base::MutexLock lock(mu_);
    held = ui_address_;
    cached = ui_;
  }
  // A server that knows no argument here hands over a new one every time.
  Value arg = held.empty() ? Value() : Value(held);
  auto [reply, cerr] = client_->Call("Environment.Ui", arg);
  // Without a host, the Ui held (or one on the broken connection), whose
  // lines then go to the log.
  if (cerr && detail::LostToGoneHost(*client_, "Environment.Ui", cerr))
    return cached ? cached : std::make_shared<UiProxy>(client_);
  if (cerr) throw CallFailure(cerr);
  auto [address, err] = detail::ReplyText({reply, nullptr});
  if (!err && address.empty()) err = MakeError("the environment has no user interface");
  if (err) throw CallFailure(err);
  if (cached && address == held) return cached;
  auto [client, derr] = Client::Dial(address);
  if (derr && HostGone()) return cached ? cached : std::make_shared<UiProxy>(client_);
  if (derr) throw CallFailure(derr);
  auto ui = std::make_shared<UiProxy>(client);
  base::MutexLock lock(mu_);
  ui_address_ = address;
  ui_ = ui;
  return ui;
}

Result<int> EnvironmentProxy::Cli(const std::vector<std::string>& args) {
  auto [reply, err] = client_->Call("Environment.Cli", Value{{"Args", args}});
  if (err) return {0, err};
  int64_t status = 0;
  if (auto derr = record::Int(reply, &status)) return {0, derr};
  return {static_cast<int>(status), nullptr};
}

namespace {

// A lookup's reply: the address of a new server holding the component, or
// empty when the environment has none (and no error).
template <typename T>
Result<Value> LookupReply(Result<std::shared_ptr<T>> found, void (*reg)(Server&, std::shared_ptr<T>)) {
  if (found.err) return Fail(NewBasicError(found.err));
  if (!found.value) return Ok("");
  auto [address, err] = HandOverObject(reg, found.value);
  if (err) return Fail(err);
  return Ok(address);
}

}  // namespace

void RegisterEnvironment(Server& server, std::shared_ptr<vardex::Environment> env) {
  server.Handle("Environment.Builder", [env](const Value& args) -> Result<Value> {
    VARDEX_TEXT_ARG(name, args);
    return LookupReply(env->Builder(name), &RegisterBuilder);
  });
  server.Handle("Environment.Hook", [env](const Value& args) -> Result<Value> {
    VARDEX_TEXT_ARG(name, args);
    return LookupReply(env->Hook(name), &RegisterHook);
  });
  server.Handle("Environment.PostProcessor", [env](const Value& args) -> Result<Value> {
    VARDEX_TEXT_ARG(name, args);
    return LookupReply(env->PostProcessor(name), &RegisterPostProcessor);
  });
  server.Handle("Environment.Provisioner", [env](const Value& args) -> Result<Value> {
    VARDEX_TEXT_ARG(name, args);
    return LookupReply(env->Provisioner(name), &RegisterProvisioner);
  });
  server.Handle("Environment.Cache", [env](const Value&) -> Result<Value> {
    return LookupReply(Result<std::shared_ptr<vardex::Cache>>{env->Cache(), nullptr}, &RegisterCache);
  });
  // The user interface last handed over on this server: a caller that still
  // holds its connection (and names its address) keeps it while the
  // environment returns the same one.
  struct UiHandOver {
    base::Mutex mu_;
    std::weak_ptr<vardex::Ui> ui GUARDED_BY(mu_);
    std::string address GUARDED_BY(mu_);
    std::shared_ptr<std::atomic<bool>> ended GUARDED_BY(mu_);
  };
  auto last = std::make_shared<UiHandOver>();
  server.Handle("Environment.Ui", [env, last](const Value& args) -> Result<Value> {
    auto ui = env->Ui();
    if (!ui) return Ok("");
    std::string held = args.is_string() ? args.get<std::string>() : "";
    base::MutexLock lock(last->mu_);
    if (!held.empty() && held == last->address && last->ui.lock() == ui && !last->ended->load()) return Ok(held);
    auto server = Server::New();
    RegisterUi(*server, ui);
    auto [handed, err] = ServeSingleConnAbandonable(server);
    if (err) return Fail(err);
    last->ui = ui;
    last->address = handed.address;
    last->ended = handed.ended;
    return Ok(handed.address);
  });
  server.Handle("Environment.Cli", [env](const Value& args) -> Result<Value> {
    if (auto err = record::Record(args)) return Fail(err);
    std::vector<std::string> list;
    if (auto err = record::Texts(record::Field(args, "Args"), &list)) return Fail(err);
    auto [status, err] = env->Cli(list);
    if (err) return Fail(NewBasicError(err));
    return Ok(status);
  });
}

// ---- Hook

namespace {

// Hands over a communicator and a user interface together on one server.
Result<HandOver> HandOverCommUi(std::shared_ptr<vardex::Communicator> comm, std::shared_ptr<vardex::Ui> ui) {
  auto server = Server::New();
  if (comm) RegisterCommunicator(*server, comm);
  if (ui) RegisterUi(*server, ui);
  return ServeSingleConnAbandonable(server);
}

// The call's own error; a hand-over the peer never dialled is abandoned.
vardex::Error CallWith(Client& client, const HandOver& handed, const std::string& method, const Value& args) {
  auto err = client.Call(method, args).err;
  if (err) handed.Abandon();
  return err;
}

}  // namespace

vardex::Error HookProxy::Run(const std::string& name, std::shared_ptr<vardex::Ui> ui,
                             std::shared_ptr<vardex::Communicator> comm, const Value& data) {
  auto [handed, err] = HandOverCommUi(comm, ui);
  if (err) return err;
  return CallWith(*client_, handed, "Hook.Run", Value{{"Name", name}, {"Data", data}, {"RPCAddress", handed.address}});
}

void RegisterHook(Server& server, std::shared_ptr<vardex::Hook> h) {
  server.Handle("Hook.Run", [h](const Value& args) -> Result<Value> {
    std::string name, address;
    if (auto err = record::Text(record::Field(args, "Name"), &name)) return Fail(err);
    if (auto err = record::Text(record::Field(args, "RPCAddress"), &address)) return Fail(err);
    const Value& data = record::Field(args, "Data");
    if (auto err = CheckDepth(data)) return Fail(err);
    auto [client, cerr] = Client::Dial(address);
    if (cerr) return Fail(cerr);
    auto err = h->Run(name, std::make_shared<UiProxy>(client), std::make_shared<CommunicatorProxy>(client), data);
    if (err) return Fail(NewBasicError(err));
    return Ok();
  });
}

// ---- PostProcessor

vardex::Error PostProcessorProxy::Configure(const Value& raw) {
  return ErrorReply(client_->Call("PostProcessor.Configure", raw));
}

Result<std::shared_ptr<vardex::Artifact>> PostProcessorProxy::PostProcess(std::shared_ptr<vardex::Ui> ui,
                                                                          std::shared_ptr<vardex::Artifact> artifact) {
  auto server = Server::New();
  if (artifact) RegisterArtifact(*server, artifact);
  if (ui) RegisterUi(*server, ui);
  auto [handed, herr] = ServeSingleConnAbandonable(server);
  if (herr) return {nullptr, herr};
  auto [reply, err] = client_->Call("PostProcessor.PostProcess", handed.address);
  if (err) {
    handed.Abandon();
    return {nullptr, err};
  }
  return ArtifactResponse(reply);
}

void RegisterPostProcessor(Server& server, std::shared_ptr<vardex::PostProcessor> p) {
  server.Handle("PostProcessor.Configure", [p](const Value& args) -> Result<Value> {
    if (auto err = CheckDepth(args)) return Fail(err);
    return Ok(ErrorToValue(NewBasicError(p->Configure(args))));
  });
  server.Handle("PostProcessor.PostProcess", [p](const Value& args) -> Result<Value> {
    VARDEX_TEXT_ARG(address, args);
    auto [client, cerr] = Client::Dial(address);
    if (cerr) return Fail(cerr);
    auto result = p->PostProcess(std::make_shared<UiProxy>(client), std::make_shared<ArtifactProxy>(client));
    return Ok(ArtifactResult(result));
  });
}

// ---- Provisioner

vardex::Error ProvisionerProxy::Prepare(const std::vector<Value>& raws) {
  return ErrorReply(client_->Call("Provisioner.Prepare", Value{{"Configs", Value(raws)}}));
}

vardex::Error ProvisionerProxy::Provision(std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm) {
  auto [handed, err] = HandOverCommUi(comm, ui);
  if (err) return err;
  return CallWith(*client_, handed, "Provisioner.Provision", Value{{"RPCAddress", handed.address}});
}

void RegisterProvisioner(Server& server, std::shared_ptr<vardex::Provisioner> p) {
  server.Handle("Provisioner.Prepare", [p](const Value& args) -> Result<Value> {
    if (auto err = record::Record(args)) return Fail(err);
    std::vector<Value> configs;
    if (auto err = record::List(record::Field(args, "Configs"), &configs)) return Fail(err);
    if (auto err = CheckValues(configs)) return Fail(err);
    return Ok(ErrorToValue(NewBasicError(p->Prepare(configs))));
  });
  server.Handle("Provisioner.Provision", [p](const Value& args) -> Result<Value> {
    std::string address;
    if (auto err = record::Text(record::Field(args, "RPCAddress"), &address)) return Fail(err);
    auto [client, cerr] = Client::Dial(address);
    if (cerr) return Fail(cerr);
    auto err = p->Provision(std::make_shared<UiProxy>(client), std::make_shared<CommunicatorProxy>(client));
    if (err) return Fail(NewBasicError(err));
    return Ok();
  });
}

}  // namespace vardex::rpc
