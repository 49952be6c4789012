// The "Communicator" service: remote commands with their streams and exit
// record, uploads and downloads, each stream on a connection of its own.
#include "vardex/rpc/communicator.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/log.h"
#include "vardex/rpc/pool.h"
#include "vardex/rpc/service_util.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
using detail::Fail;
using detail::Ok;

namespace {

// How often a watcher whose command still runs checks that its caller is
// still there; the exit itself wakes it at once.
constexpr auto kCallerCheck = std::chrono::seconds(1);

// An upload's stream with the length its caller declared; whether the
// stream keeps to it is the reader's to check.
class SizedSource : public ByteSource {
 public:
  SizedSource(std::shared_ptr<SocketStream> stream, uint64_t size) : stream_(std::move(stream)), left_(size) {}
  Result<size_t> Read(void* data, size_t size) override {
    auto r = stream_->Read(data, size);
    left_ -= std::min<uint64_t>(left_, r.value);
    return r;
  }
  std::optional<uint64_t> Size() override { return left_; }

 private:
  std::shared_ptr<SocketStream> stream_;
  uint64_t left_;
};

}  // namespace

vardex::Error CommunicatorProxy::Start(std::shared_ptr<RemoteCmd> cmd) {
  Value args{{"Command", cmd->Command}, {"MaskedCommand", cmd->MaskedCommand},
             {"StdinAddress", ""},      {"StdoutAddress", ""},
             {"StderrAddress", ""},     {"ResponseAddress", ""}};
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<Latch>> outputs;
  auto abandon = [&] {
    for (auto& l : listeners) l->Shutdown();
  };
  auto open = [&](const char* field) -> Result<std::shared_ptr<Listener>> {
    auto [l, err] = ListenInRange();
    if (err) return {nullptr, err};
    listeners.push_back(l);
    args[field] = l->Address();
    return {l, nullptr};
  };
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  try {
    if (cmd->Stdin) {
      auto [l, err] = open("StdinAddress");
      if (err) return abandon(), err;
      StartSingleCopy("stdin", l, nullptr, cmd->Stdin);
    }
    if (cmd->Stdout) {
      auto [l, err] = open("StdoutAddress");
      if (err) return abandon(), err;
      outputs.push_back(StartSingleCopy("stdout", l, cmd->Stdout, nullptr));
    }
    if (cmd->Stderr) {
      auto [l, err] = open("StderrAddress");
      if (err) return abandon(), err;
      outputs.push_back(StartSingleCopy("stderr", l, cmd->Stderr, nullptr));
    }
    auto [answer, aerr] = open("ResponseAddress");
    if (aerr) return abandon(), aerr;

    Go([answer = answer, cmd, outputs, abandoned] {
      int64_t status = kLostExitStatus;
      auto [conn, err] = answer->AcceptAuthenticated();
      if (!err) {
        auto [rec, rerr] = ReadRecord(conn);
        conn.Close();
        err = rerr;
        if (!err) err = record::Record(rec);
        if (!err) err = record::Int(record::Field(rec, "ExitStatus"), &status);
        if (err) status = kLostExitStatus;
      }
      if (err && !*abandoned) base::Logf("error reading exit status of remote command: {}", err->Error());
      // The other side closes its output connections before it writes the
      // record, so these end promptly; the last bytes land before Exited.
      for (auto& done : outputs) done->Wait();
      cmd->SetExited(status);
    });
  } catch (const ThreadStartError&) {
    // No thread for the rest: the copies already started would otherwise
    // wait on their listeners for ever.
    abandon();
    throw;
  }

  auto [reply, err] = client_->Call("Communicator.Start", args);
  if (err) {
    // The command never started; its reader ends with a lost status.
    *abandoned = true;
    abandon();
  }
  return err;
}

vardex::Error CommunicatorProxy::Upload(const std::string& path, std::shared_ptr<ByteSource> source) {
  auto [l, lerr] = ListenInRange();
  if (lerr) return MakeError("couldn't allocate listener for upload reader");
  // The length, when the source knows it, lets the other side stream the
  // upload instead of holding it; -1: not known.
  auto size = source ? source->Size() : std::optional<uint64_t>(0);
  int64_t declared = size && *size <= uint64_t(INT64_MAX) ? static_cast<int64_t>(*size) : -1;
  StartSingleCopy("uploadReader", l, nullptr, source);
  auto [reply, err] = client_->Call("Communicator.Upload",
                                    Value{{"Path", path}, {"ReaderAddress", l->Address()}, {"Size", declared}});
  l->Shutdown();
  return err;
}

vardex::Error CommunicatorProxy::Download(const std::string& path, std::shared_ptr<ByteSink> sink) {
  auto [l, lerr] = ListenInRange();
  if (lerr) return MakeError("couldn't allocate listener for download writer");
  auto done = StartSingleCopy("downloadWriter", l, sink, nullptr);
  auto [reply, err] = client_->Call("Communicator.Download", Value{{"Path", path}, {"WriterAddress", l->Address()}});
  l->Shutdown();
  // The other side closed its end when its Download returned (or never
  // dialled, and the shut-down listener ends the copy).
  done->Wait();
  return err;
}

void RegisterCommunicator(Server& server, std::shared_ptr<vardex::Communicator> comm) {
  server.Handle("Communicator.Start", [comm](const Value& args) -> Result<Value> {
    auto cmd = std::make_shared<RemoteCmd>();
    std::string addr[4];
    const char* fields[4] = {"StdinAddress", "StdoutAddress", "StderrAddress", "ResponseAddress"};
    if (auto err = record::Text(record::Field(args, "Command"), &cmd->Command)) return Fail(err);
    if (auto err = record::Text(record::Field(args, "MaskedCommand"), &cmd->MaskedCommand)) return Fail(err);
    for (int i = 0; i < 4; ++i)
      if (auto err = record::Text(record::Field(args, fields[i]), &addr[i])) return Fail(err);
    std::shared_ptr<SocketStream> streams[3];
    for (int i = 0; i < 3; ++i) {
      if (addr[i].empty()) continue;
      auto [conn, err] = DialAddress(addr[i]);
      if (err) return Fail(err);
      streams[i] = std::make_shared<SocketStream>(std::move(conn));
    }
    cmd->Stdin = streams[0];
    cmd->Stdout = streams[1];
    cmd->Stderr = streams[2];
    auto [answer_conn, aerr] = DialAddress(addr[3]);
    if (aerr) return Fail(aerr);
    auto answer = std::make_shared<base::Socket>(std::move(answer_conn));
    if (auto err = comm->Start(cmd)) {
      // The command never started: no exit record; closing the answer
      // connection tells the caller's reader.
      return Fail(NewBasicError(err));
    }
    Go([cmd, answer, s0 = streams[0], s1 = streams[1], s2 = streams[2]] {
      bool caller_gone = false;
      while (!cmd->WaitFor(kCallerCheck)) {
        // A caller that went away no longer waits for this command.
        pollfd p{answer->Fd(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) {
          caller_gone = true;
          break;
        }
      }
      // Output ends before the record, so the caller sees every byte before Exited.
      for (const auto& s : {s1, s2, s0})
        if (s) s->Close();
      if (!caller_gone) (void)WriteRecord(*answer, Value{{"ExitStatus", cmd->ExitStatus.load()}});
      answer->Shutdown();
    });
    return Ok();
  });

  server.Handle("Communicator.Upload", [comm](const Value& args) -> Result<Value> {
    std::string path, address;
    if (auto err = record::Text(record::Field(args, "Path"), &path)) return Fail(err);
    if (auto err = record::Text(record::Field(args, "ReaderAddress"), &address)) return Fail(err);
    int64_t size = -1;
    // A caller that sends no length leaves it unknown.
    if (!record::Field(args, "Size").is_null())
      if (auto err = record::Int(record::Field(args, "Size"), &size)) return Fail(err);
    auto [conn, derr] = DialAddress(address);
    if (derr) return Fail(derr);
    auto stream = std::make_shared<SocketStream>(std::move(conn));
    std::shared_ptr<ByteSource> source = stream;
    if (size >= 0) source = std::make_shared<SizedSource>(stream, static_cast<uint64_t>(size));
    auto err = comm->Upload(path, source);
    stream->Close();
    if (err) return Fail(NewBasicError(err));
    return Ok();
  });

  server.Handle("Communicator.Download", [comm](const Value& args) -> Result<Value> {
    std::string path, address;
    if (auto err = record::Text(record::Field(args, "Path"), &path)) return Fail(err);
    if (auto err = record::Text(record::Field(args, "WriterAddress"), &address)) return Fail(err);
    auto [conn, derr] = DialAddress(address);
    if (derr) return Fail(derr);
    auto sink = std::make_shared<SocketStream>(std::move(conn));
    auto err = comm->Download(path, sink);
    sink->Close();
    if (err) return Fail(NewBasicError(err));
    return Ok();
  });
}

}  // namespace vardex::rpc
