// RPC benchmark between two processes (this one and a forked child):
//  - round trip of a 48-byte message over raw loopback TCP (baseline) and of
//    Ui.Say through a proxy and server: p50 and p99;
//  - 1 GiB over a raw loopback TCP connection (baseline), as an upload byte
//    stream through one hand-over, and through four relays alternating
//    between the processes (as an upload travels provisioner, host, build
//    command, host, builder).
// Usage: vardex-rpc-bench [round trips] [stream MiB]
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/handover.h"
#include "vardex/rpc/pool.h"
#include "vardex/rpc/services.h"
#include "vardex/rpc/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using vardex::Error;
using vardex::Result;
using vardex::Value;
namespace rpc = vardex::rpc;

constexpr size_t kPing = 48;
constexpr size_t kChunk = 1 << 20;

class NullUi : public vardex::Ui {
 public:
  Result<std::string> Ask(const std::string&) override { return {"", nullptr}; }
  void Error(const std::string&) override {}
  void Message(const std::string&) override {}
  void Say(const std::string&) override {}
};

// Zeros, size bytes in all.
class ZeroSource : public vardex::ByteSource {
 public:
  explicit ZeroSource(uint64_t size) : left_(size) {}
  Result<size_t> Read(void* data, size_t size) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, left_));
    std::memset(data, 0, n);
    left_ -= n;
    return {n, nullptr};
  }

 private:
  uint64_t left_;
};

// The end of an upload: reads everything.
class SinkComm : public vardex::Communicator {
 public:
  Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override { return nullptr; }
  Error Start(std::shared_ptr<vardex::RemoteCmd>) override { return nullptr; }
  Error Upload(const std::string&, std::shared_ptr<vardex::ByteSource> source) override {
    std::vector<char> buf(kChunk);
    while (true) {
      auto [n, err] = source->Read(buf.data(), buf.size());
      if (err) return err;
      if (n == 0) return nullptr;
    }
  }
};

// A hop: hands every upload on to the next communicator.
class RelayComm : public vardex::Communicator {
 public:
  explicit RelayComm(std::shared_ptr<vardex::Communicator> next) : next_(std::move(next)) {}
  Error Download(const std::string& p, std::shared_ptr<vardex::ByteSink> s) override { return next_->Download(p, s); }
  Error Start(std::shared_ptr<vardex::RemoteCmd> c) override { return next_->Start(c); }
  Error Upload(const std::string& p, std::shared_ptr<vardex::ByteSource> s) override { return next_->Upload(p, s); }

 private:
  std::shared_ptr<vardex::Communicator> next_;
};

// A relay to next (or the sink for an empty address), handed over.
Result<std::string> MakeRelay(const std::string& next) {
  std::shared_ptr<vardex::Communicator> comm;
  if (next.empty()) {
    comm = std::make_shared<SinkComm>();
  } else {
    auto [client, err] = rpc::Client::Dial(next);
    if (err) return {"", err};
    comm = std::make_shared<RelayComm>(std::make_shared<rpc::CommunicatorProxy>(client));
  }
  auto server = rpc::Server::New();
  rpc::RegisterCommunicator(*server, comm);
  return rpc::ServeSingleConn(server);
}

std::shared_ptr<rpc::Listener> MustListen() {
  auto [l, err] = rpc::ListenInRange();
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err->Error().c_str());
    std::exit(1);
  }
  return l;
}

// A raw sink on a new listener: reads to the end, then answers the count.
std::string RawDiscard() {
  auto l = MustListen();
  rpc::Go([l] {
    auto [c, err] = l->AcceptAuthenticated();
    if (err) return;
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    while (true) {
      auto [n, rerr] = c.Recv(buf.data(), buf.size());
      if (rerr || n == 0) break;
      total += n;
    }
    (void)c.SendAll(&total, sizeof total);
  });
  return l->Address();
}

// The child: a raw echo and the RPC control server.
[[noreturn]] void Child(int report_fd) {
  auto echo = MustListen();
  auto control = MustListen();
  rpc::Go([echo] {
    auto [c, err] = echo->AcceptAuthenticated();
    char buf[kPing];
    while (!c.RecvAll(buf, kPing) && !c.SendAll(buf, kPing)) {
    }
  });
  auto server = rpc::Server::New();
  rpc::RegisterUi(*server, std::make_shared<NullUi>());
  server->Handle("Bench.MakeRelay", [](const Value& next) -> Result<Value> {
    auto [addr, err] = MakeRelay(next.get<std::string>());
    return {addr, err};
  });
  server->Handle("Bench.RawDiscard", [](const Value&) -> Result<Value> { return {RawDiscard(), nullptr}; });
  uint16_t ports[2] = {echo->Port(), control->Port()};
  if (::write(report_fd, ports, sizeof ports) != sizeof ports) std::_Exit(1);
  auto [conn, err] = control->AcceptAuthenticated();
  if (!err) server->ServeConn(std::move(conn));
  std::_Exit(0);
}

struct Percentiles {
  double p50, p99;
};

Percentiles Measure(int n, const std::function<void()>& op) {
  for (int i = 0; i < n / 10; ++i) op();  // warm-up
  std::vector<double> us(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    op();
    us[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  std::sort(us.begin(), us.end());
  return {us[n / 2], us[std::min<size_t>(n - 1, static_cast<size_t>(n * 0.99))]};
}

// Median of three timed runs, in MiB/s.
double Throughput(uint64_t bytes, const std::function<void()>& op) {
  std::vector<double> rates;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    op();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(static_cast<double>(bytes) / (1 << 20) / s);
  }
  std::sort(rates.begin(), rates.end());
  return rates[1];
}

void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err->Error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  uint64_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  rpc::SetPortRange(33000 - 2000, 33000 - 1);
  rpc::SetSessionToken(vardex::plugin::NewSessionToken());
  base::SetLogSink([](std::string_view) {});  // the per-stream byte counts
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t child = ::fork();  // before any thread exists
  if (child == 0) {
    ::close(fds[0]);
    Child(fds[1]);
  }
  ::close(fds[1]);
  uint16_t ports[2];
  if (::read(fds[0], ports, sizeof ports) != sizeof ports) return 1;
  auto addr = [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); };

  // Round trips.
  auto echo_dial = rpc::DialAddress(addr(ports[0]));
  Check(echo_dial.err, "dial echo");
  auto& echo = echo_dial.value;
  char ping[kPing] = {};
  auto raw = Measure(trips, [&] {
    (void)echo.SendAll(ping, kPing);
    (void)echo.RecvAll(ping, kPing);
  });
  auto control_dial = rpc::Client::Dial(addr(ports[1]));
  Check(control_dial.err, "dial control");
  auto& control = control_dial.value;
  rpc::UiProxy ui(control);
  auto say = Measure(trips, [&] { ui.Say("==> vmware: Waiting for SSH to become available..."); });

  // Streams.
  std::vector<char> chunk(kChunk);
  double raw_rate = Throughput(bytes, [&] {
    auto [reply, err] = control->Call("Bench.RawDiscard", Value());
    Check(err, "raw sink");
    auto [sink, serr] = rpc::DialAddress(reply.get<std::string>());
    Check(serr, "dial raw sink");
    for (uint64_t left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      Check(sink.SendAll(chunk.data(), n), "raw send");
      left -= n;
    }
    ::shutdown(sink.Fd(), SHUT_WR);
    uint64_t got = 0;
    Check(sink.RecvAll(&got, sizeof got), "raw ack");
  });
  auto one_hop = Throughput(bytes, [&] {
    auto [reply, err] = control->Call("Bench.MakeRelay", "");
    Check(err, "make sink");
    auto [c, derr] = rpc::Client::Dial(reply.get<std::string>());
    Check(derr, "dial sink");
    Check(rpc::CommunicatorProxy(c).Upload("/x", std::make_shared<ZeroSource>(bytes)), "one-hop upload");
  });
  auto four = Throughput(bytes, [&] {
    auto [s, e1] = MakeRelay("");  // here
    Check(e1, "sink");
    auto [r3, e2] = control->Call("Bench.MakeRelay", s);  // there
    Check(e2, "relay 3");
    auto [r2, e3] = MakeRelay(r3.get<std::string>());  // here
    Check(e3, "relay 2");
    auto [r1, e4] = control->Call("Bench.MakeRelay", r2);  // there
    Check(e4, "relay 1");
    auto [c, derr] = rpc::Client::Dial(r1.get<std::string>());
    Check(derr, "dial relay 1");
    Check(rpc::CommunicatorProxy(c).Upload("/x", std::make_shared<ZeroSource>(bytes)), "four-relay upload");
  });

  std::printf("round trip (%d calls)       p50 us    p99 us\n", trips);
  std::printf("  raw TCP 48 bytes         %8.1f  %8.1f\n", raw.p50, raw.p99);
  std::printf("  Ui.Say                   %8.1f  %8.1f   p50 ratio %.2fx (goal <= 1.5x)\n", say.p50, say.p99,
              say.p50 / raw.p50);
  std::printf("stream of %llu MiB          MiB/s\n", static_cast<unsigned long long>(bytes >> 20));
  std::printf("  raw TCP copy             %8.0f\n", raw_rate);
  std::printf("  one hand-over            %8.0f   ratio %.2fx (goal >= 0.5x)\n", one_hop, one_hop / raw_rate);
  std::printf("  four relays              %8.0f   ratio %.2fx (goal >= 0.25x)\n", four, four / raw_rate);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
