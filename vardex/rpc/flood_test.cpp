// Peers that misbehave: calls pipelined without reading the replies, crowds
// of connections that never send their token, bare frame lengths, bodies
// that would decode to many times their size, and a process that has no
// thread left to give.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "testing/components/fakes.h"
#include "testing/rpc/rpc_fixture.h"
#include "text/big_endian.h"
#include "vardex/rpc/communicator.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/pool.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using vtest::ResidentBytes;
using vtest::ThreadCount;

constexpr size_t kMiB = 1 << 20;

void BoundWaits(const base::Socket& s) {
  timeval bound{30, 0};
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

// Whether the peer closed the connection within the time given.
bool ClosedWithin(const base::Socket& s, std::chrono::milliseconds within) {
  pollfd p{s.Fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char c;
  auto [n, err] = s.Recv(&c, 1);
  return err != nullptr || n == 0;
}

// A frame with a body as given, encoded or not.
std::string RawFrame(FrameKind kind, uint64_t seq, std::string_view text, std::string_view body) {
  std::string frame = EncodeBareFrame(kind, seq, text);
  frame.append(body);
  text::WriteBigEndian32(&frame[0], static_cast<uint32_t>(frame.size() - 4));
  return frame;
}

// A definite CBOR list of count items, each the bytes of one.
std::string ListOf(uint32_t count, std::string_view item) {
  std::string body = {static_cast<char>(0x9a)};
  text::AppendBigEndian32(body, count);
  for (uint32_t i = 0; i < count; ++i) body.append(item);
  return body;
}

class FloodTest : public testing::RpcTest {
 protected:
  void TearDown() override {
    SetThreadsFailForTest(false);
    SetThreadsFailAfterForTest(-1);
    SetMaxDecodeInFlightForTest(0);
  }
};

// A peer writes calls as fast as it can and reads no reply while every call
// blocks: the server stops reading at its bound, so the peer's writes back up
// and neither threads nor memory grow with the flood. Every call is still
// answered once the calls can end.
TEST_F(FloodTest, PipelinedCallsBackUpInsteadOfGrowingThreadsOrMemory) {
  auto server = Server::New();
  auto gate = std::make_shared<Latch>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  server->Handle("Ui.Say", [gate, running, most](const Value&) {
    int now = ++*running;
    for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    gate->WaitFor(60s);
    --*running;
    return Result<Value>{Value(), nullptr};
  });
  auto [address, herr] = ServeSingleConn(server);
  ASSERT_EQ(herr, nullptr);
  auto [conn, derr] = DialAddress(address);
  ASSERT_EQ(derr, nullptr);
  BoundWaits(conn);

  size_t threads_before = ThreadCount();
  size_t rss_before = ResidentBytes();
  auto [frame, ferr] = EncodeFrame(FrameKind::kRequest, 1, "Ui.Say", std::string(64 << 10, 'x'));
  ASSERT_EQ(ferr, nullptr);
  const size_t frames = 256 * kMiB / frame.size();  // 256 MiB of calls
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread writer([&, &conn = conn, frame = frame] {
    for (size_t i = 0; i < frames && !stop; ++i) {
      if (conn.SendAll(frame.data(), frame.size())) return;
      ++sent;
    }
  });
  // Until the writes stand still with the calls at their bound, or all went.
  size_t last = 0;
  for (int i = 0; i < 400 && sent < frames; ++i) {
    std::this_thread::sleep_for(50ms);
    if (sent == last && running->load() == kMaxCallsInFlight) break;
    last = sent;
  }
  size_t threads = ThreadCount();
  size_t rss = ResidentBytes();
  EXPECT_LT(sent.load(), frames) << "the server read every call at once";
  EXPECT_LE(most->load(), kMaxCallsInFlight);
  EXPECT_LT(threads, threads_before + kMaxCallsInFlight + 16);
  // Generous, for sanitizers' per-thread memory: unbounded, the flood takes
  // well over 512 MiB.
  EXPECT_LT(rss, rss_before + 200 * kMiB);

  gate->Set();
  stop = true;
  writer.join();
  FrameReader reader(conn);
  for (size_t i = 0; i < sent; ++i) {
    Frame reply;
    ASSERT_EQ(reader.Read(&reply), nullptr) << "reply " << i << " of " << sent;
    ASSERT_EQ(reply.kind, FrameKind::kReply) << reply.text;
  }
}

// Bodies of one-byte items would decode to 16 to 80 times their size: such
// a frame is refused before it is decoded, with an error that says so, and
// the connection is closed. Records of ordinary shape, large ones
// included, still pass.
TEST_F(FloodTest, ABodyThatWouldDecodeFarPastItsSizeIsRefusedAndClosesTheConnection) {
  auto server = Server::New();
  auto ran = std::make_shared<std::atomic<int>>(0);
  server->Handle("Test.Echo", [ran](const Value& v) {
    ++*ran;
    return Result<Value>{v, nullptr};
  });
  constexpr uint32_t kItems = 2 << 20;
  std::string indefinite = "\x9f" + std::string(kItems, '\x80') + "\xff";  // empty lists
  struct Bomb {
    const char* name;
    std::string body;
  };
  const Bomb bombs[] = {
      {"nulls", ListOf(kItems, "\xf6")},
      {"empty maps", ListOf(kItems, "\xa0")},
      {"empty texts", ListOf(kItems, "\x60")},
      {"indefinite list", indefinite},
  };
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    auto [address, herr] = ServeSingleConn(server);
    ASSERT_EQ(herr, nullptr);
    auto [conn, derr] = DialAddress(address);
    ASSERT_EQ(derr, nullptr);
    BoundWaits(conn);
    std::string frame = RawFrame(FrameKind::kRequest, 7, "Test.Echo", bomb.body);
    ASSERT_EQ(conn.SendAll(frame.data(), frame.size()), nullptr);
    FrameReader reader(conn);
    Frame reply;
    ASSERT_EQ(reader.Read(&reply), nullptr);
    EXPECT_EQ(reply.kind, FrameKind::kErrorReply);
    EXPECT_EQ(reply.seq, 7u);
    EXPECT_TRUE(reply.text.starts_with(
        fmt::format("rpc: a frame body of {} bytes would decode to more than ", bomb.body.size())))
        << reply.text;
    EXPECT_TRUE(ClosedWithin(conn, 10s));
  }
  EXPECT_EQ(ran->load(), 0);

  // A template of many builders and a large text: decoded as ever.
  Value config = Value::object();
  for (int i = 0; i < 20000; ++i) config[fmt::format("key{}", i)] = {{"type", "shell"}, {"inline", {"echo hi"}}};
  for (const Value& record : {config, Value(std::string(8 * kMiB, 'z'))}) {
    auto client = Connect(server);
    auto [got, err] = client->Call("Test.Echo", record);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(got, record);
  }
}

// Bodies within their own bound still add up: a frame that would take what
// the calls in flight on one connection hold past the bound is refused and
// the connection closed; the calls already running end as usual, and what
// they held is free again.
TEST_F(FloodTest, WhatTheCallsInFlightOnAConnectionHoldIsBounded) {
  SetMaxDecodeInFlightForTest(8 * kMiB);
  auto server = Server::New();
  auto gate = std::make_shared<Latch>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  server->Handle("Test.Hold", [gate, ended](const Value& v) {
    gate->WaitFor(60s);
    ++*ended;
    return Result<Value>{Value(v.get_ref<const std::string&>().size()), nullptr};
  });
  server->Handle("Test.Echo", [](const Value& v) { return Result<Value>{v, nullptr}; });
  auto [address, herr] = ServeSingleConn(server);
  ASSERT_EQ(herr, nullptr);
  auto [conn, derr] = DialAddress(address);
  ASSERT_EQ(derr, nullptr);
  BoundWaits(conn);
  // Each about 3 MiB: the text's bytes, and twice them decoded.
  const Value text = std::string(kMiB, 'h');
  for (uint64_t seq : {1, 2, 3}) {
    auto [frame, ferr] = EncodeFrame(FrameKind::kRequest, seq, "Test.Hold", text);
    ASSERT_EQ(ferr, nullptr);
    ASSERT_EQ(conn.SendAll(frame.data(), frame.size()), nullptr);
  }
  FrameReader reader(conn);
  Frame reply;
  ASSERT_EQ(reader.Read(&reply), nullptr);
  EXPECT_EQ(reply.kind, FrameKind::kErrorReply);
  EXPECT_EQ(reply.seq, 3u);
  EXPECT_EQ(reply.text, "rpc: the calls in flight on this connection would hold more than 8388608 bytes");
  EXPECT_TRUE(ClosedWithin(conn, 10s));
  gate->Set();
  EXPECT_TRUE(Eventually([&] { return ended->load() == 2; }, 10s));

  auto client = Connect(server);
  for (int i = 0; i < 4; ++i) {
    auto [got, err] = client->Call("Test.Echo", text);
    ASSERT_EQ(err, nullptr) << i << ": " << err->Error();
    EXPECT_EQ(got, text);
  }
}

// A peer answering with such a body breaks the connection: the call fails
// with the bound's error before anything is decoded, and so does the next.
TEST_F(FloodTest, AReplyThatWouldDecodeFarPastItsSizeBreaksTheClientsConnection) {
  auto [l, lerr] = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(lerr, nullptr);
  std::thread peer([&, &l = l] {
    auto [conn, err] = l.Accept();
    if (err) return;
    FrameReader reader(conn);
    Frame call;
    if (reader.Read(&call)) return;
    std::string bomb = RawFrame(FrameKind::kReply, call.seq, {}, ListOf(2 << 20, "\xf6"));
    (void)conn.SendAll(bomb.data(), bomb.size());
    while (!reader.Read(&call)) {
    }
  });
  auto [conn, derr] = base::Socket::Dial("127.0.0.1", l.LocalPort());
  ASSERT_EQ(derr, nullptr);
  auto client = std::make_shared<Client>(std::move(conn));
  auto [v, err] = client->Call("Test.Echo", "x");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with("rpc: a frame body of ")) << err->Error();
  auto [v2, err2] = client->Call("Test.Echo", "y");
  EXPECT_NE(err2, nullptr);
  client.reset();
  peer.join();
}

// Connections that never send their token: the listener keeps at most
// kMaxTokenWaits of them, closing the oldest at once, and still takes the
// real peer.
TEST_F(FloodTest, SilentConnectionsAreCappedOldestFirst) {
  auto server = Server::New();
  server->Handle("Test.Echo", [](const Value& v) { return Result<Value>{v, nullptr}; });
  auto [address, herr] = ServeSingleConn(server);
  ASSERT_EQ(herr, nullptr);
  auto [hp, serr] = base::SplitHostPort(address);
  ASSERT_EQ(serr, nullptr);

  size_t threads_before = ThreadCount();
  size_t rss_before = ResidentBytes();
  std::vector<base::Socket> silent;
  for (int i = 0; i < 400; ++i) {
    auto [s, err] = base::Socket::Dial(hp.first, hp.second);
    ASSERT_EQ(err, nullptr) << i;
    silent.push_back(std::move(s));
  }
  // Well before a token's time is up the crowd is down to the cap.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() < threads_before + 2 * kMaxTokenWaits + 16; }, 4s))
      << ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_TRUE(ClosedWithin(silent.front(), 4s));
  EXPECT_LT(ResidentBytes(), rss_before + 64 * kMiB);
  EXPECT_FALSE(ClosedWithin(silent.back(), 0ms));

  auto [client, cerr] = Client::Dial(address);
  ASSERT_EQ(cerr, nullptr);
  EXPECT_EQ(client->Call("Test.Echo", "mine").value, "mine");
}

// With no thread to be had a call or connection is refused; the process
// goes on and serves again once threads are back, also when handler
// exceptions would end it.
TEST_F(FloodTest, WithoutThreadsCallsAndConnectionsAreRefused) {
  auto server = Server::New();
  server->SetCatchExceptions(false);
  server->Handle("Test.Echo", [](const Value& v) { return Result<Value>{v, nullptr}; });
  server->Handle("Test.Spawn", [](const Value& v) {
    Go([] {});
    return Result<Value>{v, nullptr};
  });
  auto client = Connect(server);
  ASSERT_EQ(client->Call("Test.Echo", "before").value, "before");
  auto [l, lerr] = ListenInRange();
  ASSERT_EQ(lerr, nullptr);
  Result<base::Socket> accepted;
  std::thread acceptor([&, l = l] { accepted = l->AcceptAuthenticated(); });

  SetThreadsFailForTest(true);
  for (const char* method : {"Test.Echo", "Test.Spawn"}) {
    auto [v, err] = client->Call(method, "x");
    ASSERT_NE(err, nullptr) << method;
    EXPECT_NE(err->Error().find("cannot start a thread"), std::string::npos) << err->Error();
    auto [dv, derr] = server->Dispatch(method, "x");
    if (std::string(method) == "Test.Spawn") {
      EXPECT_NE(derr, nullptr);
    }
  }
  {
    auto [refused, err] = DialAddress(l->Address());
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(ClosedWithin(refused, 10s));
  }
  SetThreadsFailForTest(false);

  EXPECT_EQ(client->Call("Test.Spawn", "after").value, "after");
  auto [taken, terr] = DialAddress(l->Address());
  ASSERT_EQ(terr, nullptr);
  acceptor.join();
  EXPECT_EQ(accepted.err, nullptr);
  EXPECT_TRUE(accepted.value.Valid());
}

// Threads running out partway through starting a remote command: the start
// fails as a shortage, as it would with none at all, and the copies already
// started give up their listeners and end, letting go of the command's
// streams. The same proxy then runs a command.
TEST_F(FloodTest, CommandStartOutOfThreadsPartwayLeavesNoCopyWaiting) {
  auto comm = std::make_shared<fakes::FakeCommunicator>();
  auto server = Server::New();
  RegisterCommunicator(*server, comm);
  CommunicatorProxy proxy(Connect(server));
  // Threads go to the stdin, stdout and stderr copies, then the exit reader.
  for (int granted : {0, 1, 2, 3}) {
    SCOPED_TRACE(granted);
    auto cmd = std::make_shared<RemoteCmd>();
    cmd->Command = "echo";
    auto in = std::make_shared<StringSource>("in");
    auto out = std::make_shared<StringSink>();
    auto err = std::make_shared<StringSink>();
    std::weak_ptr<ByteSource> in_held = in;
    std::weak_ptr<ByteSink> out_held = out, err_held = err;
    cmd->Stdin = std::move(in);
    cmd->Stdout = std::move(out);
    cmd->Stderr = std::move(err);
    SetThreadsFailAfterForTest(granted);
    EXPECT_THROW(proxy.Start(cmd), ThreadStartError);
    SetThreadsFailAfterForTest(-1);
    cmd.reset();
    EXPECT_TRUE(Eventually([&] { return in_held.expired() && out_held.expired() && err_held.expired(); }))
        << "a copy still waits for its connection";
  }
  {
    base::MutexLock lock(comm->mu_);
    EXPECT_TRUE(comm->started.empty());
  }

  auto cmd = std::make_shared<RemoteCmd>();
  cmd->Command = "echo";
  auto out = std::make_shared<StringSink>();
  cmd->Stdin = std::make_shared<StringSource>("after");
  cmd->Stdout = out;
  ASSERT_EQ(proxy.Start(cmd), nullptr);
  cmd->Wait();
  EXPECT_EQ(cmd->ExitStatus.load(), 0);
  EXPECT_EQ(out->Data(), "after");
}

// A length prefix alone reserves nothing: the buffer grows with the bytes
// that arrive, and a frame that does arrive whole still reads back.
TEST_F(FloodTest, FrameBuffersGrowWithTheBytesThatArrive) {
  constexpr int kReaders = 4;
  int pairs[kReaders][2];
  std::vector<base::Socket> near, far;
  for (auto& p : pairs) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    near.emplace_back(p[0]);
    far.emplace_back(p[1]);
  }
  size_t rss_before = ResidentBytes();
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kReaders; ++i) {
    const uint32_t len = kMaxFrameSize;
    const unsigned char prefix[5] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                     static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len), 0};
    ASSERT_EQ(far[i].SendAll(prefix, sizeof prefix), nullptr);
    readers.emplace_back([&, i] {
      FrameReader reader(near[i]);
      Frame f;
      if (reader.Read(&f)) ++failed;
    });
  }
  auto unread = [&] {
    int total = 0;
    for (auto& s : near) {
      int n = 0;
      ::ioctl(s.Fd(), FIONREAD, &n);
      total += n;
    }
    return total;
  };
  EXPECT_TRUE(Eventually([&] { return unread() == 0; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(ResidentBytes(), rss_before + 64 * kMiB);
  for (auto& s : far) s.Shutdown();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), kReaders);

  // A whole frame written in pieces.
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  base::Socket in(p[0]), out(p[1]);
  Value big = std::string(5 * kMiB, 'y');
  auto [frame, ferr] = EncodeFrame(FrameKind::kRequest, 9, "Test.Big", big);
  ASSERT_EQ(ferr, nullptr);
  std::thread writer([&, &frame = frame] {
    for (size_t at = 0; at < frame.size(); at += 1000)
      (void)out.SendAll(&frame[at], std::min<size_t>(1000, frame.size() - at));
  });
  FrameReader reader(in);
  Frame f;
  ASSERT_EQ(reader.Read(&f), nullptr);
  writer.join();
  EXPECT_EQ(f.seq, 9u);
  EXPECT_EQ(f.text, "Test.Big");
  EXPECT_EQ(DecodeBody(f.body).value, big);
}

}  // namespace
}  // namespace vardex::rpc
