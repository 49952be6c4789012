#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testing/rpc/rpc_fixture.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/handover.h"
#include "vardex/rpc/wire.h"

namespace vardex::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FreePort;
using testing::LogCapture;

class TransportTest : public testing::RpcTest {
 protected:
  // A server with an echo and a failing operation.
  std::shared_ptr<Server> EchoServer() {
    auto server = Server::New();
    server->Handle("Test.Echo", [](const Value& v) { return Result<Value>{v, nullptr}; });
    server->Handle("Test.Fail", [](const Value& v) { return Result<Value>{Value(), MakeError(v.get<std::string>())}; });
    return server;
  }
};

TEST_F(TransportTest, ValuesKeepTheirKinds) {
  auto client = Connect(EchoServer());
  Value nested = {{"a", {{"b", {{"c", {1.0, 2.5, -3.0}}, {"flag", true}, {"none", nullptr}}}}}, {"text", "x\ny"}};
  auto [got, err] = client->Call("Test.Echo", nested);
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(got, nested);
  const Value& list = got["a"]["b"]["c"];
  for (const auto& n : list) EXPECT_TRUE(n.is_number_float()) << n;
  EXPECT_TRUE(got["a"]["b"]["none"].is_null());
}

TEST_F(TransportTest, ErrorTextsCrossWhole) {
  auto client = Connect(EchoServer());
  vardex::MultiError multi({MakeError("first\nline"), MakeError("second")});
  for (std::string text : {std::string("one\ntwo\n\nthree\n"), multi.Error(), std::string()}) {
    auto [got, err] = client->Call("Test.Fail", text);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), text);
  }
}

TEST_F(TransportTest, BadCallsFailOnlyThemselves) {
  auto client = Connect(EchoServer());
  auto [v1, e1] = client->Call("Test.Missing", Value());
  ASSERT_NE(e1, nullptr);
  EXPECT_NE(e1->Error().find("Test.Missing"), std::string::npos);

  // A request body that is not CBOR, written by hand.
  auto [frame, ferr] = EncodeFrame(FrameKind::kRequest, 7, "Test.Echo", Value());
  ASSERT_EQ(ferr, nullptr);
  frame.back() = static_cast<char>(0x1c);  // reserved additional information
  auto raw_server = EchoServer();
  auto [address, herr] = ServeSingleConn(raw_server);
  ASSERT_EQ(herr, nullptr);
  auto [conn, derr] = DialAddress(address);
  ASSERT_EQ(derr, nullptr);
  ASSERT_EQ(conn.SendAll(frame.data(), frame.size()), nullptr);
  FrameReader reader(conn);
  Frame reply;
  ASSERT_EQ(reader.Read(&reply), nullptr);
  EXPECT_EQ(reply.kind, FrameKind::kErrorReply);
  EXPECT_EQ(reply.seq, 7u);

  // Both connections go on.
  auto [again, err] = client->Call("Test.Echo", "still here");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(again, "still here");
  auto [good, gerr] = EncodeFrame(FrameKind::kRequest, 8, "Test.Echo", "ok");
  ASSERT_EQ(conn.SendAll(good.data(), good.size()), nullptr);
  ASSERT_EQ(reader.Read(&reply), nullptr);
  EXPECT_EQ(reply.kind, FrameKind::kReply);
  EXPECT_EQ(DecodeBody(reply.body).value, "ok");
}

TEST_F(TransportTest, OversizedFrameClosesTheConnection) {
  auto [address, herr] = ServeSingleConn(EchoServer());
  ASSERT_EQ(herr, nullptr);
  auto [conn, derr] = DialAddress(address);
  ASSERT_EQ(derr, nullptr);
  uint32_t len = kMaxFrameSize + 1;
  unsigned char header[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                             static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  ASSERT_EQ(conn.SendAll(header, 4), nullptr);
  char c;
  timeval bound{5, 0};
  ::setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  auto [n, err] = conn.Recv(&c, 1);
  EXPECT_TRUE(err == nullptr && n == 0) << "connection should be closed";
}

TEST_F(TransportTest, NestingIsBoundedWithoutRecursion) {
  // A million nested lists: refused, not a stack overflow.
  std::string deep(1000000, static_cast<char>(0x81));
  deep.push_back(0);
  auto [v, err] = DecodeBody(deep);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("nested"), std::string::npos);
  // Indefinite-length lists count the same.
  std::string indefinite(100000, static_cast<char>(0x9f));
  auto [v2, err2] = DecodeBody(indefinite);
  EXPECT_NE(err2, nullptr);
  // So do chains of tags.
  std::string tags(100000, static_cast<char>(0xc6));
  tags.push_back(0);
  EXPECT_NE(DecodeBody(tags).err, nullptr);
  EXPECT_EQ(DecodeBody(std::string("\xc6\x00", 2)).err, nullptr);
  // A length larger than the body is refused before anything is allocated.
  auto [v3, err3] = DecodeBody(std::string("\x9b\x00\x00\x00\xff\xff\xff\xff\xff", 9));
  EXPECT_NE(err3, nullptr);

  Value ok = 1.0;
  for (int i = 0; i < kMaxValueDepth; ++i) ok = Value::array({ok});
  auto client = Connect(EchoServer());
  auto [echo, eerr] = client->Call("Test.Echo", ok);
  EXPECT_EQ(eerr, nullptr) << ErrorText(eerr);
  EXPECT_EQ(echo, ok);
}

TEST_F(TransportTest, ConcurrentCallsOverlapAndMatch) {
  auto server = Server::New();
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Each call waits until all of them are in progress: only a thread per call
  // lets this finish.
  constexpr int kCalls = 8;
  server->Handle("Test.Rendezvous", [&](const Value& v) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    bool all = cv.wait_for(lock, 10s, [&] { return waiting >= kCalls; });
    return Result<Value>{all ? v : Value("timeout"), nullptr};
  });
  auto client = Connect(server);
  std::vector<std::thread> threads;
  std::vector<Value> got(kCalls);
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] { got[i] = client->Call("Test.Rendezvous", static_cast<double>(i)).value; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], static_cast<double>(i));
}

// A call sent while another runs on its own (nothing else arrived with it)
// is still read and answered: the running call waits for it. Rounds of
// that, between plain calls, hand the reading back and forth.
TEST_F(TransportTest, CallSentWhileAnotherRunsIsServed) {
  auto server = Server::New();
  auto running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Latch> gate;
  std::mutex gate_mu;
  auto current = [&] {
    std::lock_guard lock(gate_mu);
    return gate;
  };
  server->Handle("Test.Wait", [&, running](const Value& v) {
    auto g = current();
    ++*running;
    bool opened = g->WaitFor(10s);
    --*running;
    return Result<Value>{opened ? v : Value("timeout"), nullptr};
  });
  server->Handle("Test.Open", [&](const Value& v) {
    current()->Set();
    return Result<Value>{v, nullptr};
  });
  server->Handle("Test.Echo", [](const Value& v) { return Result<Value>{v, nullptr}; });
  auto client = Connect(server);
  for (int round = 0; round < 20; ++round) {
    {
      std::lock_guard lock(gate_mu);
      gate = std::make_shared<Latch>();
    }
    Value waited;
    std::thread waiter([&] { waited = client->Call("Test.Wait", round).value; });
    ASSERT_TRUE(Eventually([&] { return running->load() == 1; })) << round;
    EXPECT_EQ(client->Call("Test.Open", "open").value, "open") << round;
    waiter.join();
    EXPECT_EQ(waited, round);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Call("Test.Echo", i).value, i);
  }
}

TEST_F(TransportTest, BrokenConnectionFailsPendingAndLaterCalls) {
  auto server = Server::New();
  auto gate = std::make_shared<Latch>();
  server->Handle("Test.Hang", [gate](const Value&) {
    gate->WaitFor(10s);
    return Result<Value>{Value(), nullptr};
  });
  auto [listener, lerr] = ListenInRange();
  ASSERT_EQ(lerr, nullptr);
  std::thread acceptor([listener = listener] {
    auto [conn, err] = listener->AcceptAuthenticated();
    ASSERT_EQ(err, nullptr);
    std::this_thread::sleep_for(100ms);
    conn.Shutdown();  // the server side goes away mid-call
  });
  auto [client, derr] = Client::Dial(listener->Address());
  ASSERT_EQ(derr, nullptr);
  auto [v, err] = client->Call("Test.Hang", Value());
  EXPECT_NE(err, nullptr);
  auto [v2, err2] = client->Call("Test.Hang", Value());
  EXPECT_NE(err2, nullptr);
  acceptor.join();
  gate->Set();
}

TEST_F(TransportTest, HandlerExceptionsBecomeErrorsWhenCaught) {
  auto server = Server::New();
  server->SetCatchExceptions(true);
  server->Handle("Test.Throw", [](const Value&) -> Result<Value> { throw std::runtime_error("plugin crashed"); });
  auto client = Connect(server);
  auto [v, err] = client->Call("Test.Throw", Value());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "plugin crashed");
}

TEST_F(TransportTest, HandlerExceptionEndsTheProcessByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto server = Server::New();
        server->Handle("Test.Throw",
                       [](const Value&) -> Result<Value> { throw std::runtime_error("boom in handler"); });
        auto client = Connect(server);
        client->Call("Test.Throw", Value());
      },
      "boom in handler");
}

// ---- port range and single-use listeners

TEST_F(TransportTest, ListenerInRangeSkipsBusyPorts) {
  int port = FreePort();
  auto first = NetListenerInRange(port, port + 20);
  ASSERT_NE(first, nullptr);
  auto second = NetListenerInRange(first->Port(), first->Port() + 20);
  ASSERT_NE(second, nullptr);
  EXPECT_GT(second->Port(), first->Port());
  EXPECT_EQ(NetListenerInRange(first->Port(), first->Port()), nullptr);
  EXPECT_EQ(NetListenerInRange(10, 5), nullptr);
  EXPECT_EQ(second->Address(), "127.0.0.1:" + std::to_string(second->Port()));
}

TEST_F(TransportTest, PortSearchGoesOnAboveTheLastPortAndTriesEachPortOnce) {
  // Five adjacent free ports of the test's own range.
  int lo = 0;
  for (int p = PortRangeMin(); p + 4 <= PortRangeMax() && lo == 0; p += 5) {
    std::vector<base::Socket> probe;
    for (int q = p; q <= p + 4; ++q) {
      if (auto [s, err] = ListenLoopback(q); !err) probe.push_back(std::move(s));
    }
    if (probe.size() == 5) lo = p;
  }
  ASSERT_NE(lo, 0);
  int hi = lo + 4;
  auto in_range = [&](int port) { return port >= lo && port <= hi; };
  // Ports are handed out one after the other, each above the last, and the
  // search wraps around at the top: all five, each once.
  std::vector<std::shared_ptr<Listener>> held;
  std::set<int> seen;
  for (int i = 0; i < 5; ++i) {
    auto [l, err] = SearchPortRange(lo, hi);
    ASSERT_NE(l, nullptr) << ErrorText(err);
    ASSERT_TRUE(in_range(l->Port())) << l->Port();
    if (i > 0) {
      EXPECT_EQ(l->Port(), held.back()->Port() == hi ? lo : held.back()->Port() + 1);
    }
    seen.insert(l->Port());
    held.push_back(l);
  }
  EXPECT_EQ(seen.size(), 5u);
  // A full range ends the search.
  auto [none, err] = SearchPortRange(lo, hi);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err, nullptr);
  // A port freed below the start is still found, by wrapping around.
  struct Case {
    int freed;
  } cases[] = {{lo + 2}, {lo}, {hi}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.freed);
    auto it = std::find_if(held.begin(), held.end(), [&](auto& l) { return l->Port() == tc.freed; });
    ASSERT_NE(it, held.end());
    held.erase(it);
    auto [again, aerr] = SearchPortRange(lo, hi);
    ASSERT_NE(again, nullptr) << ErrorText(aerr);
    EXPECT_EQ(again->Port(), tc.freed);
    held.push_back(again);
  }
}

TEST_F(TransportTest, PortSearchStartsAboveAPortTakenElsewhere) {
  // Three adjacent free ports of the test's own range.
  int lo = 0;
  for (int p = PortRangeMin(); p + 2 <= PortRangeMax() && lo == 0; p += 3) {
    std::vector<base::Socket> probe;
    for (int q = p; q <= p + 2; ++q) {
      if (auto [s, err] = ListenLoopback(q); !err) probe.push_back(std::move(s));
    }
    if (probe.size() == 3) lo = p;
  }
  ASSERT_NE(lo, 0);
  int hi = lo + 2;
  // The port below stays free, yet the search begins above the one named;
  // above the top it wraps around to the bottom.
  struct Case {
    int above, want;
  } cases[] = {{lo, lo + 1}, {lo + 1, hi}, {hi, lo}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.above);
    SearchAbove(tc.above);
    auto [l, err] = SearchPortRange(lo, hi);
    ASSERT_NE(l, nullptr) << ErrorText(err);
    EXPECT_EQ(l->Port(), tc.want);
  }
}

TEST_F(TransportTest, OnePortRangeAllowsOneHandOver) {
  int port = FreePort();
  SetPortRange(port, port);
  auto [address, err] = ServeSingleConn(Server::New());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(address, "127.0.0.1:" + std::to_string(port));
  // Never dialled: the port stays taken and the next hand-over fails.
  auto [again, err2] = ServeSingleConn(Server::New());
  EXPECT_NE(err2, nullptr);
  // Dialled and served: the listener still holds the port.
  auto [client, derr] = Client::Dial(address);
  ASSERT_EQ(derr, nullptr);
  EXPECT_NE(client->Call("Test.Missing", Value()).err, nullptr);
  EXPECT_NE(ServeSingleConn(Server::New()).err, nullptr);
}

TEST_F(TransportTest, SecondDialIsNeverServed) {
  auto [address, err] = ServeSingleConn(EchoServer());
  ASSERT_EQ(err, nullptr);
  auto [first, e1] = Client::Dial(address);
  ASSERT_EQ(e1, nullptr);
  EXPECT_EQ(first->Call("Test.Echo", "a").value, "a");
  // The listener keeps its port but accepts nothing more: the second
  // connection waits unserved until the first one ends.
  auto [second, e2] = Client::Dial(address);
  ASSERT_EQ(e2, nullptr);
  std::atomic<int> outcome{0};  // 0 waiting, 1 answered, 2 failed
  std::thread t([&outcome, second = second] { outcome = second->Call("Test.Echo", "b").err ? 2 : 1; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(first->Call("Test.Echo", "c").value, "c");
  first.reset();  // serving ends, the listener closes
  EXPECT_TRUE(Eventually([&] { return outcome.load() != 0; }));
  EXPECT_EQ(outcome.load(), 2);
  t.join();
}

TEST_F(TransportTest, StrangersAreClosedAndTheListenerGoesOn) {
  auto [address, err] = ServeSingleConn(EchoServer());
  ASSERT_EQ(err, nullptr);
  auto [hp, serr] = base::SplitHostPort(address);
  std::string token = SessionToken();
  std::string wrong = token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  auto closed = [](const base::Socket& s) {
    char c;
    auto [n, e] = s.Recv(&c, 1);
    return e != nullptr || n == 0;
  };
  // Wrong token.
  auto [s1, d1] = base::Socket::Dial(hp.first, hp.second);
  ASSERT_EQ(s1.SendAll(wrong.data(), wrong.size()), nullptr);
  EXPECT_TRUE(closed(s1));
  // Short token, then the connection ends.
  auto [s2, d2] = base::Socket::Dial(hp.first, hp.second);
  ASSERT_EQ(s2.SendAll(token.data(), 10), nullptr);
  ::shutdown(s2.Fd(), SHUT_WR);
  EXPECT_TRUE(closed(s2));
  // A silent stranger holding its connection does not block the real peer.
  auto [s3, d3] = base::Socket::Dial(hp.first, hp.second);
  ASSERT_EQ(d3, nullptr);

  auto [client, cerr] = Client::Dial(address);
  ASSERT_EQ(cerr, nullptr);
  EXPECT_EQ(client->Call("Test.Echo", "mine").value, "mine");
  // The late token is refused once its 5 seconds have passed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed(s3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
}

TEST_F(TransportTest, WithoutTokenAnyConnectionIsServed) {
  SetSessionToken("");
  auto client = Connect(EchoServer());
  EXPECT_EQ(client->Call("Test.Echo", "plain").value, "plain");
}

TEST_F(TransportTest, SingleCopyStreamsAndLogs) {
  LogCapture log;
  struct Case {
    std::string data;
    std::string name;
  };
  for (const Case& c : {Case{"", "stdin"}, Case{std::string(3 << 20, 'x'), "uploadReader"}}) {
    // Source side listens and writes; the dialler reads until the end.
    auto [l, err] = ListenInRange();
    ASSERT_EQ(err, nullptr);
    auto done = StartSingleCopy(c.name, l, nullptr, std::make_shared<StringSource>(c.data));
    auto [conn, derr] = DialAddress(l->Address());
    ASSERT_EQ(derr, nullptr);
    SocketStream stream(std::move(conn));
    StringSink sink;
    auto [n, cerr] = CopyStream(sink, stream);
    EXPECT_EQ(cerr, nullptr);
    EXPECT_EQ(sink.Data(), c.data);
    ASSERT_TRUE(done->WaitFor(10s));
    EXPECT_TRUE(log.Has(fmt::format("{} bytes written for '{}'", c.data.size(), c.name)));
  }
  // Sink side: bytes from the dialler land in the sink, the token excluded.
  auto [l, err] = ListenInRange();
  ASSERT_EQ(err, nullptr);
  auto sink = std::make_shared<StringSink>();
  auto done = StartSingleCopy("stdout", l, sink, nullptr);
  {
    auto [conn, derr] = DialAddress(l->Address());
    ASSERT_EQ(derr, nullptr);
    ASSERT_EQ(conn.SendAll("hello", 5), nullptr);
  }
  ASSERT_TRUE(done->WaitFor(10s));
  EXPECT_EQ(sink->Data(), "hello");
  EXPECT_TRUE(log.Has("5 bytes written for 'stdout'"));
  // A listener shut down before anyone dialled: the accept error is logged.
  auto [l2, err2] = ListenInRange();
  auto done2 = StartSingleCopy("stderr", l2, std::make_shared<StringSink>(), nullptr);
  l2->Shutdown();
  ASSERT_TRUE(done2->WaitFor(10s));
  bool logged = false;
  for (const auto& line : log.Lines()) logged |= line.find("'stderr' accept error: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A peer that dialled, wrote and hung up before the listener was shut down
// (a download whose reply arrived first) still gets its bytes delivered.
TEST_F(TransportTest, ShutdownStillTakesAConnectionWaitingInTheBacklog) {
  for (bool with_token : {true, false}) {
    if (!with_token) SetSessionToken("");
    auto [l, err] = ListenInRange();
    ASSERT_EQ(err, nullptr);
    {
      auto [conn, derr] = DialAddress(l->Address());
      ASSERT_EQ(derr, nullptr);
      ASSERT_EQ(conn.SendAll("early", 5), nullptr);
    }
    l->Shutdown();
    auto sink = std::make_shared<StringSink>();
    auto done = StartSingleCopy("downloadWriter", l, sink, nullptr);
    ASSERT_TRUE(done->WaitFor(10s));
    EXPECT_EQ(sink->Data(), "early") << "token " << with_token;
  }
}

TEST_F(TransportTest, BasicErrorKeepsOnlyTheText) {
  EXPECT_EQ(NewBasicError(nullptr), nullptr);
  auto err =
      NewBasicError(std::make_shared<vardex::MultiError>(std::vector<vardex::Error>{MakeError("a"), MakeError("b")}));
  EXPECT_NE(dynamic_cast<const BasicError*>(err.get()), nullptr);
  EXPECT_EQ(err->Error(), vardex::MultiError({MakeError("a"), MakeError("b")}).Error());
  auto [back, derr] = ErrorFromValue(ErrorToValue(err));
  EXPECT_EQ(derr, nullptr);
  EXPECT_EQ(back->Error(), err->Error());
  EXPECT_EQ(ErrorFromValue(Value()).value, nullptr);
  EXPECT_NE(ErrorFromValue(Value(3.0)).err, nullptr);
}

}  // namespace
}  // namespace vardex::rpc
