// The client against a scripted byte-level server on loopback: what a real
// server never sends (other versions, refusals, odd messages, oversized
// lengths) and the exact bytes of every client message.
#include "rfbclient/client.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace rfbclient {
namespace {

using namespace std::chrono_literals;

std::string Hex(const std::string& spaced) {
  std::string out;
  for (size_t i = 0; i < spaced.size();) {
    if (spaced[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(spaced.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v)); }

PixelFormat TrueColor8() {
  // Maxima 7, 7, 3 and shifts 0, 3, 6.
  return {8, 8, false, true, 7, 7, 3, 0, 3, 6};
}

PixelFormat Rgb888() { return {32, 24, false, true, 255, 255, 255, 16, 8, 0}; }

struct ServerInit {
  uint16_t width = 640;
  uint16_t height = 480;
  PixelFormat format = Rgb888();
  std::string name = "scripted";
};

// The server side of one connection. Reads time out, so a script never
// waits longer than its deadline.
class Peer {
 public:
  explicit Peer(base::Socket s) : s_(std::move(s)) {
    timeval tv{10, 0};
    ::setsockopt(s_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(const std::string& bytes) { EXPECT_EQ(s_.SendAll(bytes.data(), bytes.size()), nullptr); }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    if (auto err = s_.RecvAll(out.data(), n)) {
      ADD_FAILURE() << "server read of " << n << " bytes: " << err->Error();
      return "";
    }
    return out;
  }
  // True when the client closed its side before the deadline and sent
  // nothing more.
  bool SeesEOF() {
    char ch;
    auto [n, err] = s_.Recv(&ch, 1);
    return !err && n == 0;
  }
  // The standard opening with security type None; returns the shared flag.
  std::string Handshake(const ServerInit& init = {}) {
    Send("RFB 003.008\n");
    EXPECT_EQ(Read(12), "RFB 003.008\n");
    Send(Hex("01 01"));
    EXPECT_EQ(Read(1), Hex("01"));
    Send(U32(0));
    std::string shared = Read(1);
    Send(U16(init.width) + U16(init.height) + WritePixelFormat(init.format) + U32(init.name.size()) + init.name);
    return shared;
  }
  void ShutdownWrite() { ::shutdown(s_.Fd(), SHUT_WR); }
  // Reads until the client's end (or the read deadline).
  void Drain() {
    char buf[4096];
    while (true) {
      auto [n, err] = s_.Recv(buf, sizeof buf);
      if (err || n == 0) return;
    }
  }

 private:
  base::Socket s_;
};

// A loopback listener that runs a script on its first connection, on a
// thread of its own; joined on destruction.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Peer&)> script) {
    auto [listener, err] = base::Socket::Listen("127.0.0.1", 0);
    EXPECT_EQ(err, nullptr);
    listener_ = std::move(listener);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) {
        ADD_FAILURE() << "no client connected";
        return;
      }
      auto [s, aerr] = listener_.Accept();
      if (aerr) {
        ADD_FAILURE() << aerr->Error();
        return;
      }
      Peer peer(std::move(s));
      script(peer);
    });
  }
  ~ScriptedServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  base::Socket Dial() {
    auto [s, err] = base::Socket::Dial("127.0.0.1", listener_.LocalPort());
    EXPECT_EQ(err, nullptr);
    return std::move(s);
  }

 private:
  base::Socket listener_;
  std::thread thread_;
};

// Waits until a send fails: the reader ended and closed the connection.
bool SendsFailWithin(ClientConn& conn, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (conn.KeyEvent(0x20, false)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

template <typename T>
std::shared_ptr<T> TakeAs(ServerMessageQueue& q) {
  auto m = q.Take(5s);
  EXPECT_NE(m, nullptr) << "no message arrived";
  auto typed = std::dynamic_pointer_cast<T>(m);
  EXPECT_TRUE(m == nullptr || typed != nullptr) << "message of type " << int(m->Type());
  return typed;
}

TEST(RfbHandshake, ProtocolVersions) {
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  } cases[] = {
      {"RFB 003.008\n", ""},
      {"RFB 003.010\n", ""},
      {"RFB 255.255\n", ""},
      {"RFB 003.007\n", "unsupported minor version, less than 8: 7"},
      {"RFB 002.009\n", "unsupported major version, less than 3: 2"},
      {"RFB 004.000\n", "unsupported minor version, less than 8: 0"},
      {"RFB 003.256\n", "protocol version \"RFB 003.256\\n\": number out of range: 256"},
      {"HTTP/1.1 400", "protocol version \"HTTP/1.1 400\": input does not match format \"RFB %d.%d\\n\""},
      {"RFB 003.008x", "protocol version \"RFB 003.008x\": input does not match format \"RFB %d.%d\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ScriptedServer server([&](Peer& peer) {
      if (c.error.empty()) {
        ServerInit init;
        peer.Send(c.version);
        EXPECT_EQ(peer.Read(12), "RFB 003.008\n");
        peer.Send(Hex("01 01"));
        peer.Read(1);
        peer.Send(U32(0));
        peer.Read(1);
        peer.Send(U16(1) + U16(1) + WritePixelFormat(init.format) + U32(0));
      } else {
        peer.Send(c.version);
      }
      // A refused server gets nothing back, and the connection is closed.
      EXPECT_TRUE(peer.SeesEOF());
    });
    auto [conn, err] = Client(server.Dial(), ClientConfig{});
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    EXPECT_EQ(conn == nullptr, !c.error.empty());
    if (conn) conn->Close();
    server.Join();
  }
}

class FakeAuth : public ClientAuth {
 public:
  FakeAuth(uint8_t type, vardex::Error err = nullptr) : type_(type), err_(std::move(err)) {}
  vardex::Error Handshake(const base::Socket& c) override {
    ran = true;
    if (err_) return err_;
    if (auto err = c.SendAll("hi", 2)) return err;
    char buf[2];
    if (auto err = c.RecvAll(buf, 2)) return err;
    reply.assign(buf, 2);
    return nullptr;
  }
  uint8_t SecurityType() const override { return type_; }
  std::atomic<bool> ran{false};
  std::string reply;

 private:
  uint8_t type_;
  vardex::Error err_;
};

TEST(RfbHandshake, SecurityTypesAndResult) {
  const std::string long_reason_header = U32(2u << 20);
  struct Case {
    std::string name;
    std::string offer;  // count byte and types, or 0 with a reason
    std::optional<std::vector<std::shared_ptr<ClientAuth>>> auth;
    std::string chosen;  // empty: the client must not choose
    std::string result;  // the security result and what follows it
    std::string error;
  } cases[] = {
      {"default prefers None whatever the server's order", Hex("02 02 01"), std::nullopt, Hex("01"), U32(0), ""},
      {"default without None offered", Hex("01 02"), std::nullopt, "", "",
       "no suitable auth schemes found. server supported: [2]"},
      {"empty list matches nothing", Hex("01 01"), std::vector<std::shared_ptr<ClientAuth>>{}, "", "",
       "no suitable auth schemes found. server supported: [1]"},
      {"no types with reason", Hex("00") + U32(20) + "too many connections", std::nullopt, "", "",
       "no security types: too many connections"},
      {"no types, reason too long", Hex("00") + long_reason_header, std::nullopt, "", "", "no security types: <error>"},
      {"failed with reason", Hex("01 01"), std::nullopt, Hex("01"), U32(1) + U32(6) + "denied",
       "security handshake failed: denied"},
      {"failed, reason unreadable", Hex("01 01"), std::nullopt, Hex("01"), U32(1) + U32(50) + "short",
       "security handshake failed: <error>"},
      {"failed, reason over the bound", Hex("01 01"), std::nullopt, Hex("01"), U32(1) + long_reason_header,
       "security handshake failed: <error>"},
      {"result 2 counts as success", Hex("01 01"), std::nullopt, Hex("01"), U32(2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Peer& peer) {
      peer.Send("RFB 003.008\n");
      peer.Read(12);
      peer.Send(c.offer);
      if (!c.chosen.empty()) {
        EXPECT_EQ(peer.Read(1), c.chosen);
        peer.Send(c.result);
        if (c.error.empty()) {
          peer.Read(1);
          peer.Send(U16(2) + U16(2) + WritePixelFormat(Rgb888()) + U32(0));
        } else {
          peer.ShutdownWrite();
        }
      }
      EXPECT_TRUE(peer.SeesEOF());
    });
    ClientConfig config;
    config.Auth = c.auth;
    auto [conn, err] = Client(server.Dial(), config);
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    if (conn) conn->Close();
    server.Join();
  }
}

TEST(RfbHandshake, ClientPreferenceAndMethodExchange) {
  auto custom = std::make_shared<FakeAuth>(16);
  ScriptedServer server([&](Peer& peer) {
    peer.Send("RFB 003.008\n");
    peer.Read(12);
    peer.Send(Hex("02 01 10"));
    EXPECT_EQ(peer.Read(1), Hex("10"));
    EXPECT_EQ(peer.Read(2), "hi");
    peer.Send("ok");
    peer.Send(U32(0));
    peer.Read(1);
    peer.Send(U16(2) + U16(2) + WritePixelFormat(Rgb888()) + U32(0));
    EXPECT_TRUE(peer.SeesEOF());
  });
  ClientConfig config;
  config.Auth = std::vector<std::shared_ptr<ClientAuth>>{custom, std::make_shared<ClientAuthNone>()};
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(custom->reply, "ok");
  conn->Close();
  server.Join();

  // The method's own failure ends the handshake unchanged.
  auto broken = std::make_shared<FakeAuth>(16, vardex::MakeError("token rejected"));
  ScriptedServer server2([&](Peer& peer) {
    peer.Send("RFB 003.008\n");
    peer.Read(12);
    peer.Send(Hex("01 10"));
    peer.Read(1);
    EXPECT_TRUE(peer.SeesEOF());
  });
  config.Auth = std::vector<std::shared_ptr<ClientAuth>>{broken};
  auto [conn2, err2] = Client(server2.Dial(), config);
  EXPECT_EQ(vardex::ErrorText(err2), "token rejected");
  EXPECT_TRUE(broken->ran);
}

TEST(RfbHandshake, SharedFlagAndServerInit) {
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive);
    ServerInit init{1024, 768, {16, 16, true, true, 31, 63, 31, 11, 5, 0}, "desk \xc3\xbc"};
    std::string flag;
    ScriptedServer server([&](Peer& peer) {
      flag = peer.Handshake(init);
      EXPECT_TRUE(peer.SeesEOF());
    });
    ClientConfig config;
    config.Exclusive = exclusive;
    auto [conn, err] = Client(server.Dial(), config);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(conn->FrameBufferWidth(), 1024);
    EXPECT_EQ(conn->FrameBufferHeight(), 768);
    EXPECT_EQ(conn->DesktopName(), init.name);
    EXPECT_EQ(conn->PixelFormat(), init.format);
    EXPECT_TRUE(conn->Encs().empty());
    EXPECT_EQ(conn->ColorMap(), ColorMapTable{});
    conn->Close();
    server.Join();
    EXPECT_EQ(flag, exclusive ? Hex("00") : Hex("01"));
  }
}

TEST(RfbHandshake, ServerInitFailures) {
  struct Case {
    std::string init;
    std::string error;
  } cases[] = {
      {U16(8) + U16(8) + WritePixelFormat(Rgb888()) + U32((1u << 20) + 1),
       "desktop name too long: 1048577 bytes (at most 1048576)"},
      {U16(8) + U16(8) + WritePixelFormat(Rgb888()) + U32(10) + "short", "unexpected EOF"},
      {U16(8) + U16(8) + "\x20\x18", "unexpected EOF"},
      // Only formats the decoder can read: a pixel never takes less than a byte.
      {U16(8) + U16(8) + WritePixelFormat({4, 4, false, true, 1, 1, 1, 0, 1, 2}) + U32(0),
       "unsupported pixel format: 4 bits per pixel (8, 16 or 32 are supported)"},
      {U16(8) + U16(8) + WritePixelFormat({0, 0, false, true, 1, 1, 1, 0, 1, 2}) + U32(0),
       "unsupported pixel format: 0 bits per pixel (8, 16 or 32 are supported)"},
      {U16(8) + U16(8) + WritePixelFormat({24, 24, false, true, 255, 255, 255, 16, 8, 0}) + U32(0),
       "unsupported pixel format: 24 bits per pixel (8, 16 or 32 are supported)"},
      {U16(8) + U16(8) + WritePixelFormat({32, 33, false, true, 255, 255, 255, 16, 8, 0}) + U32(0),
       "unsupported pixel format: depth 33 does not fit 32 bits per pixel"},
      {U16(8) + U16(8) + WritePixelFormat({16, 0, false, true, 31, 63, 31, 11, 5, 0}) + U32(0),
       "unsupported pixel format: depth 0 does not fit 16 bits per pixel"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](Peer& peer) {
      peer.Send("RFB 003.008\n");
      peer.Read(12);
      peer.Send(Hex("01 01"));
      peer.Read(1);
      peer.Send(U32(0));
      peer.Read(1);
      peer.Send(c.init);
      peer.ShutdownWrite();
      EXPECT_TRUE(peer.SeesEOF());
    });
    auto [conn, err] = Client(server.Dial(), ClientConfig{});
    EXPECT_EQ(vardex::ErrorText(err), c.error);
  }
}

TEST(RfbPixelFormat, WireRecord) {
  EXPECT_EQ(WritePixelFormat(Rgb888()), Hex("20 18 00 01 00FF 00FF 00FF 10 08 00 000000"));
  // Without true colour the maxima and shifts are written as zeros...
  PixelFormat mapped{8, 8, true, false, 7, 7, 3, 0, 3, 6};
  EXPECT_EQ(WritePixelFormat(mapped), Hex("08 08 01 00 0000 0000 0000 00 00 00 000000"));
  // ...and read back without touching what the record held before.
  PixelFormat f = Rgb888();
  auto r = Reader::FromString(Hex("08 06 05 00 1111 2222 3333 44 55 66 777777") + "x");
  ASSERT_EQ(ReadPixelFormat(r, f), nullptr);
  EXPECT_EQ(f, (PixelFormat{8, 6, true, false, 255, 255, 255, 16, 8, 0}));
  EXPECT_EQ(r.U8().value, 'x');  // all 16 bytes consumed
  auto t = Reader::FromString(Hex("10 10 00 01 001F 003F 001F 0B 05 00 000000"));
  ASSERT_EQ(ReadPixelFormat(t, f), nullptr);
  EXPECT_EQ(f, (PixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0}));
  auto s = Reader::FromString(Hex("10 10 00 01"));
  EXPECT_EQ(vardex::ErrorText(ReadPixelFormat(s, f)), "unexpected EOF");
}

class FixedEncoding : public Encoding {
 public:
  explicit FixedEncoding(int32_t type, size_t bytes_per_pixel = 1) : type_(type), bpp_(bytes_per_pixel) {}
  vardex::Result<std::shared_ptr<Encoding>> Read(ClientConn&, const Rectangle& rect, Reader& r) override {
    auto [data, err] = r.Bytes(size_t{rect.Width} * rect.Height * bpp_);
    if (err) return {nullptr, err};
    auto out = std::make_shared<FixedEncoding>(type_, bpp_);
    out->Data = data;
    return {out, nullptr};
  }
  int32_t Type() const override { return type_; }
  std::string Data;

 private:
  int32_t type_;
  size_t bpp_;
};

TEST(RfbClientMessages, WireBytes) {
  struct Case {
    std::string name;
    std::function<vardex::Error(ClientConn&)> op;
    std::string bytes;
  } cases[] = {
      {"key down", [](ClientConn& c) { return c.KeyEvent(0xFF0D, true); }, Hex("04 01 00 00 00 00 FF 0D")},
      {"key up", [](ClientConn& c) { return c.KeyEvent(0x10FFFF41, false); }, Hex("04 00 00 00 10 FF FF 41")},
      {"no encodings", [](ClientConn& c) { return c.SetEncodings({}); }, Hex("02 00 00 00")},
      {"two encodings",
       [](ClientConn& c) {
         return c.SetEncodings({std::make_shared<RawEncoding>(), std::make_shared<FixedEncoding>(-239)});
       },
       Hex("02 00 0002 00000000 FFFFFF11")},
      {"update request", [](ClientConn& c) { return c.FramebufferUpdateRequest(true, 1, 2, 0x300, 0xFFFF); },
       Hex("03 01 0001 0002 0300 FFFF")},
      {"full update request", [](ClientConn& c) { return c.FramebufferUpdateRequest(false, 0, 0, 8, 8); },
       Hex("03 00 0000 0000 0008 0008")},
      {"pointer", [](ClientConn& c) { return c.PointerEvent(0x05, 10, 0x1234); }, Hex("05 05 000A 1234")},
      {"cut text", [](ClientConn& c) { return c.CutText("abc"); }, Hex("06 000000 00000003 616263")},
      {"cut text Latin-1", [](ClientConn& c) { return c.CutText("\xc3\xa9!"); }, Hex("06 000000 00000002 E9 21")},
      {"empty cut text", [](ClientConn& c) { return c.CutText(""); }, Hex("06 000000 00000000")},
      {"true-colour pixel format", [](ClientConn& c) { return c.SetPixelFormat(Rgb888()); },
       Hex("00 000000 20 18 00 01 00FF 00FF 00FF 10 08 00 000000")},
      {"colour-map pixel format",
       [](ClientConn& c) {
         return c.SetPixelFormat({8, 8, true, false, 7, 7, 3, 1, 2, 3});
       },
       Hex("00 000000 08 08 01 00 000000000000 000000 000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    ScriptedServer server([&](Peer& peer) {
      peer.Handshake();
      got = peer.Read(c.bytes.size());
      EXPECT_TRUE(peer.SeesEOF()) << "more bytes than expected";
    });
    auto [conn, err] = Client(server.Dial(), ClientConfig{});
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(c.op(*conn), nullptr);
    conn->Close();
    server.Join();
    EXPECT_EQ(got, c.bytes);
  }
}

TEST(RfbClientMessages, RefusedBeforeSending) {
  std::string got;
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    got = peer.Read(8);
    EXPECT_TRUE(peer.SeesEOF());
  });
  auto [conn, err] = Client(server.Dial(), ClientConfig{});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(vardex::ErrorText(conn->CutText("price: 5\xe2\x82\xac")), "Character '\xe2\x82\xac' is not valid Latin-1");
  EXPECT_EQ(vardex::ErrorText(conn->CutText("a\xff"
                                            "b")),
            "Character '\xef\xbf\xbd' is not valid Latin-1");
  EXPECT_EQ(vardex::ErrorText(conn->CutText("\xc3")), "Character '\xef\xbf\xbd' is not valid Latin-1");
  // Overlong form of '/' is not valid UTF-8 either.
  EXPECT_EQ(vardex::ErrorText(conn->CutText("\xc0\xaf")), "Character '\xef\xbf\xbd' is not valid Latin-1");
  // More encodings than the 16-bit count can hold.
  std::vector<std::shared_ptr<Encoding>> many(0x10000, std::make_shared<RawEncoding>());
  EXPECT_EQ(vardex::ErrorText(conn->SetEncodings(many)), "too many encodings: 65536 (at most 65535)");
  EXPECT_TRUE(conn->Encs().empty());
  EXPECT_EQ(vardex::ErrorText(conn->SetPixelFormat({24, 24, false, true, 255, 255, 255, 16, 8, 0})),
            "unsupported pixel format: 24 bits per pixel (8, 16 or 32 are supported)");
  EXPECT_EQ(conn->PixelFormat(), Rgb888());
  // Nothing of the refused texts reached the server: the next bytes are the key.
  EXPECT_EQ(conn->KeyEvent(0x61, true), nullptr);
  conn->Close();
  server.Join();
  EXPECT_EQ(got, Hex("04 01 0000 00000061"));
}

TEST(RfbClientMessages, StateChangesOnlyAfterSuccessfulWrite) {
  auto queue = std::make_shared<ServerMessageQueue>(4);
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    peer.Send(Hex("01 00 0000 0002 0001 0002 0003 FFFF 0000 8000"));
    EXPECT_EQ(peer.Read(8 + 20), Hex("02 00 0001 00000000") + Hex("00 000000") + WritePixelFormat(TrueColor8()));
    EXPECT_TRUE(peer.SeesEOF());
  });
  ClientConfig config;
  config.ServerMessageCh = queue;
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_NE(TakeAs<SetColorMapEntriesMessage>(*queue), nullptr);
  EXPECT_EQ(conn->ColorMap()[1], (Color{0xFFFF, 0, 0x8000}));

  auto raw = std::make_shared<RawEncoding>();
  ASSERT_EQ(conn->SetEncodings({raw}), nullptr);
  ASSERT_EQ(conn->Encs().size(), 1u);
  EXPECT_EQ(conn->Encs()[0], raw);
  ASSERT_EQ(conn->SetPixelFormat(TrueColor8()), nullptr);
  EXPECT_EQ(conn->PixelFormat(), TrueColor8());
  EXPECT_EQ(conn->ColorMap(), ColorMapTable{});

  ASSERT_EQ(conn->Close(), nullptr);
  ASSERT_EQ(conn->StoreColors(0, {{1, 1, 1}}), nullptr);
  EXPECT_NE(conn->SetEncodings({}), nullptr);
  EXPECT_NE(conn->SetPixelFormat(Rgb888()), nullptr);
  EXPECT_EQ(conn->Encs().size(), 1u);
  EXPECT_EQ(conn->PixelFormat(), TrueColor8());
  EXPECT_EQ(conn->ColorMap()[0], (Color{1, 1, 1}));
  server.Join();
}

TEST(RfbServerMessages, DeliveredInOrder) {
  auto queue = std::make_shared<ServerMessageQueue>(8);
  ScriptedServer server([&](Peer& peer) {
    ServerInit init;
    init.format = TrueColor8();
    peer.Handshake(init);
    peer.Send(Hex("02"));
    peer.Send(Hex("03 000000") + U32(6) + "hello\xe9");
    peer.Send(Hex("01 00 000A 0002 0001 0002 0003 FFFF 0000 8000"));
    // Two raw rectangles: 3x2 and an empty one.
    peer.Send(Hex("00 00 0002") + Hex("0001 0002 0003 0002 00000000") + Hex("C5 00 07 38 C0 FF") +
              Hex("0000 0000 0000 0005 00000000"));
    EXPECT_TRUE(peer.SeesEOF());
  });
  ClientConfig config;
  config.ServerMessageCh = queue;
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();

  EXPECT_NE(TakeAs<BellMessage>(*queue), nullptr);
  auto cut = TakeAs<ServerCutTextMessage>(*queue);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->Text, "hello\xe9");
  auto colors = TakeAs<SetColorMapEntriesMessage>(*queue);
  ASSERT_NE(colors, nullptr);
  EXPECT_EQ(colors->FirstColor, 10);
  EXPECT_EQ(colors->Colors, (std::vector<Color>{{1, 2, 3}, {0xFFFF, 0, 0x8000}}));
  EXPECT_EQ(conn->ColorMap()[10], (Color{1, 2, 3}));
  EXPECT_EQ(conn->ColorMap()[11], (Color{0xFFFF, 0, 0x8000}));
  EXPECT_EQ(conn->ColorMap()[12], Color{});

  auto update = TakeAs<FramebufferUpdateMessage>(*queue);
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->Rectangles.size(), 2u);
  const auto& rect = update->Rectangles[0];
  EXPECT_EQ(rect.X, 1);
  EXPECT_EQ(rect.Y, 2);
  EXPECT_EQ(rect.Width, 3);
  EXPECT_EQ(rect.Height, 2);
  auto raw = std::dynamic_pointer_cast<RawEncoding>(rect.Enc);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Colors, (std::vector<Color>{{5, 0, 3}, {0, 0, 0}, {7, 0, 0}, {0, 7, 0}, {0, 0, 3}, {7, 7, 3}}));
  auto empty = std::dynamic_pointer_cast<RawEncoding>(update->Rectangles[1].Enc);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Colors.empty());
  EXPECT_EQ(queue->Take(50ms), nullptr);
  conn->Close();
  server.Join();
}

TEST(RfbServerMessages, RawDecodingFormats) {
  struct Case {
    std::string name;
    PixelFormat format;
    std::string colormap;  // a colour-map message sent first, if any
    std::string pixels;    // two pixels, in a 2x1 rectangle
    std::vector<Color> want;
  } cases[] = {
      {"16 bpp big-endian", {16, 16, true, true, 31, 63, 31, 11, 5, 0}, "", Hex("F800 07E1"), {{31, 0, 0}, {0, 63, 1}}},
      {"16 bpp little-endian",
       {16, 16, false, true, 31, 63, 31, 11, 5, 0},
       "",
       Hex("00F8 E107"),
       {{31, 0, 0}, {0, 63, 1}}},
      {"32 bpp little-endian", Rgb888(), "", Hex("33221100 0000FF00"), {{0x11, 0x22, 0x33}, {0xFF, 0, 0}}},
      {"32 bpp big-endian",
       {32, 24, true, true, 255, 255, 255, 16, 8, 0},
       "",
       Hex("00112233 FF000000"),
       {{0x11, 0x22, 0x33}, {0, 0, 0}}},
      {"shifts of 32 and more",
       {32, 24, true, true, 255, 255, 0xFFFF, 32, 200, 0},
       "",
       Hex("FFFFFFFF 01020304"),
       {{0, 0, 0xFFFF}, {0, 0, 0x0304}}},
      {"colour map",
       {8, 8, false, false, 0, 0, 0, 0, 0, 0},
       Hex("01 00 0005 0001 0064 00C8 012C"),
       Hex("05 00"),
       {{100, 200, 300}, {0, 0, 0}}},
      {"colour map at 16 bpp",
       {16, 16, true, false, 0, 0, 0, 0, 0, 0},
       Hex("01 00 00FF 0001 0001 0002 0003"),
       Hex("00FF 0000"),
       {{1, 2, 3}, {0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<ServerMessageQueue>(4);
    ScriptedServer server([&](Peer& peer) {
      peer.Handshake();
      peer.Read(20);  // the client's SetPixelFormat comes first
      peer.Send(c.colormap);
      peer.Send(Hex("00 00 0001 0000 0000 0002 0001 00000000") + c.pixels);
      peer.Send(Hex("02"));  // a bell after the pixels shows the stream stayed aligned
      EXPECT_TRUE(peer.SeesEOF());
    });
    ClientConfig config;
    config.ServerMessageCh = queue;
    auto [conn, err] = Client(server.Dial(), config);
    ASSERT_EQ(err, nullptr) << err->Error();
    ASSERT_EQ(conn->SetPixelFormat(c.format), nullptr);
    if (!c.colormap.empty()) TakeAs<SetColorMapEntriesMessage>(*queue);
    auto update = TakeAs<FramebufferUpdateMessage>(*queue);
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(update->Rectangles.size(), 1u);
    auto raw = std::dynamic_pointer_cast<RawEncoding>(update->Rectangles[0].Enc);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->Colors, c.want);
    EXPECT_NE(TakeAs<BellMessage>(*queue), nullptr);
    conn->Close();
    server.Join();
  }
}

class PairMessage : public ServerMessage {
 public:
  explicit PairMessage(uint8_t type, size_t size) : type_(type), size_(size) {}
  vardex::Result<std::shared_ptr<ServerMessage>> Read(ClientConn&, Reader& r) override {
    auto [body, err] = r.Bytes(size_);
    if (err) return {nullptr, err};
    auto out = std::make_shared<PairMessage>(type_, size_);
    out->Body = body;
    return {out, nullptr};
  }
  uint8_t Type() const override { return type_; }
  std::string Body;

 private:
  uint8_t type_;
  size_t size_;
};

TEST(RfbServerMessages, CustomKindsAndEncodings) {
  auto queue = std::make_shared<ServerMessageQueue>(8);
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    peer.Read(4 + 8);                        // SetEncodings with two entries
    peer.Send(Hex("02") + "xy");             // type 2 replaced
    peer.Send(Hex("C8") + Hex("00000007"));  // type 200 added
    // Encoding 7 is the announced custom one; 0 stays the built-in raw decoder
    // although the list announced a replacement numbered 0.
    peer.Send(Hex("00 00 0002") + Hex("0000 0000 0002 0001 00000007") + "ab" + Hex("0000 0000 0001 0001 00000000") +
              Hex("FF000000"));
    EXPECT_TRUE(peer.SeesEOF());
  });
  ClientConfig config;
  config.ServerMessageCh = queue;
  config.ServerMessages = {std::make_shared<PairMessage>(2, 2), std::make_shared<PairMessage>(200, 4)};
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(conn->SetEncodings({std::make_shared<FixedEncoding>(7), std::make_shared<FixedEncoding>(0, 99)}), nullptr);

  auto bell = TakeAs<PairMessage>(*queue);
  ASSERT_NE(bell, nullptr);
  EXPECT_EQ(bell->Type(), 2);
  EXPECT_EQ(bell->Body, "xy");
  auto added = TakeAs<PairMessage>(*queue);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Type(), 200);
  EXPECT_EQ(added->Body, Hex("00000007"));
  auto update = TakeAs<FramebufferUpdateMessage>(*queue);
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->Rectangles.size(), 2u);
  auto fixed = std::dynamic_pointer_cast<FixedEncoding>(update->Rectangles[0].Enc);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->Data, "ab");
  auto raw = std::dynamic_pointer_cast<RawEncoding>(update->Rectangles[1].Enc);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->Colors, (std::vector<Color>{{0, 0, 0xFF}}));
  conn->Close();
  server.Join();
}

// Message bodies that fail, read directly so their errors can be seen.
TEST(RfbServerMessages, BodyErrors) {
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    peer.Read(20);
    EXPECT_TRUE(peer.SeesEOF());
  });
  auto [conn, err] = Client(server.Dial(), ClientConfig{});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(conn->SetPixelFormat({16, 16, false, false, 0, 0, 0, 0, 0, 0}), nullptr);

  struct Case {
    std::string name;
    std::shared_ptr<ServerMessage> kind;
    std::string body;
    std::string error;
  } cases[] = {
      {"encoding never announced", std::make_shared<FramebufferUpdateMessage>(),
       Hex("00 0001 0000 0000 0001 0001 00000005"), "unsupported encoding type: 5"},
      {"negative encoding", std::make_shared<FramebufferUpdateMessage>(), Hex("00 0001 0000 0000 0001 0001 FFFFFF21"),
       "unsupported encoding type: -223"},
      {"rectangle over 16 Mi pixels", std::make_shared<FramebufferUpdateMessage>(),
       Hex("00 0001 0000 0000 2000 0801 00000000"), "raw rectangle of 8192x2049 pixels is larger than 16777216 pixels"},
      {"largest rectangle header", std::make_shared<FramebufferUpdateMessage>(),
       Hex("00 0001 0000 0000 FFFF FFFF 00000000"),
       "raw rectangle of 65535x65535 pixels is larger than 16777216 pixels"},
      {"rectangles together over 16 Mi pixels", std::make_shared<FramebufferUpdateMessage>(),
       Hex("00 0002 0000 0000 0001 0001 00000000 0000 0000 0000 1000 1000 00000000"),
       "framebuffer update of more than 16777216 pixels"},
      {"colour-map index beyond 255", std::make_shared<FramebufferUpdateMessage>(),
       Hex("00 0001 0000 0000 0002 0001 00000000 0000 2C01"), "color map index 300 out of range (the map has 256)"},
      {"short pixel data", std::make_shared<FramebufferUpdateMessage>(), Hex("00 0001 0000 0000 0002 0001 00000000 00"),
       "unexpected EOF"},
      {"colour map past the end", std::make_shared<SetColorMapEntriesMessage>(), Hex("00 00FA 000A"),
       "color map entries 250 to 259 out of range (the map has 256)"},
      {"colour map largest header", std::make_shared<SetColorMapEntriesMessage>(), Hex("00 FFFF FFFF"),
       "color map entries 65535 to 131069 out of range (the map has 256)"},
      {"cut text over 1 MiB", std::make_shared<ServerCutTextMessage>(), Hex("000000 00100001"),
       "server cut text too long: 1048577 bytes (at most 1048576)"},
      {"cut text largest length", std::make_shared<ServerCutTextMessage>(), Hex("000000 FFFFFFFF"),
       "server cut text too long: 4294967295 bytes (at most 1048576)"},
      {"short cut text", std::make_shared<ServerCutTextMessage>(), Hex("000000 00000004") + "ab", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader::FromString(c.body);
    auto [message, rerr] = c.kind->Read(*conn, r);
    EXPECT_EQ(vardex::ErrorText(rerr), c.error);
    EXPECT_EQ(message, nullptr);
  }
  // A full colour map fits exactly.
  auto r = Reader::FromString(Hex("00 00FF 0001 0001 0001 0001"));
  EXPECT_EQ(SetColorMapEntriesMessage().Read(*conn, r).err, nullptr);
  EXPECT_EQ(conn->ColorMap()[255], (Color{1, 1, 1}));
  // No colours address no entries, wherever they start.
  auto none = Reader::FromString(Hex("00 FFFF 0000"));
  EXPECT_EQ(SetColorMapEntriesMessage().Read(*conn, none).err, nullptr);
  conn->Close();
  server.Join();
}

// What ends the reader thread: the connection is then closed (the server
// sees the end) and sends fail.
TEST(RfbReader, EndsAndClosesOnBadInput) {
  struct Case {
    std::string name;
    PixelFormat format;
    std::string bytes;
  } cases[] = {
      {"unknown message type", Rgb888(), Hex("7F 00 00 00")},
      {"unannounced encoding", Rgb888(), Hex("00 00 0001 0000 0000 0001 0001 00000005")},
      {"oversized rectangle", Rgb888(), Hex("00 00 0001 0000 0000 2000 1000 00000000")},
      {"oversized cut text", Rgb888(), Hex("03 000000 00200000")},
      {"colour map out of range", Rgb888(), Hex("01 00 00FA 000A")},
      {"colour-map pixel out of range",
       {16, 16, true, false, 0, 0, 0, 0, 0, 0},
       Hex("00 00 0001 0000 0000 0001 0001 00000000 0100")},
      {"end of stream", Rgb888(), ""},
      {"end inside a message", Rgb888(), Hex("03 000000 00000010 6162")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<ServerMessageQueue>(4);
    ScriptedServer server([&](Peer& peer) {
      ServerInit init;
      init.format = c.format;
      peer.Handshake(init);
      peer.Send(Hex("02") + c.bytes);
      peer.ShutdownWrite();
      // Closed by the reader, not by the test, which waits for the end first.
      EXPECT_TRUE(peer.SeesEOF());
    });
    ClientConfig config;
    config.ServerMessageCh = queue;
    auto [conn, err] = Client(server.Dial(), config);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_NE(TakeAs<BellMessage>(*queue), nullptr);
    server.Join();
    EXPECT_TRUE(SendsFailWithin(*conn, 5s));
    EXPECT_EQ(queue->Take(20ms), nullptr);
    EXPECT_EQ(vardex::ErrorText(conn->KeyEvent(0x41, true)), "write: use of closed network connection");
    EXPECT_EQ(vardex::ErrorText(conn->Close()), "close: use of closed network connection");
  }
}

TEST(RfbClose, RepeatedAndAfterwards) {
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    EXPECT_TRUE(peer.SeesEOF());
  });
  auto [conn, err] = Client(server.Dial(), ClientConfig{});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(conn->Close(), nullptr);
  EXPECT_EQ(vardex::ErrorText(conn->Close()), "close: use of closed network connection");
  EXPECT_EQ(vardex::ErrorText(conn->Close()), "close: use of closed network connection");
  server.Join();

  // The freed descriptor numbers are taken by new sockets; the sends must
  // not reach any of them.
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 4; i++) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pairs.emplace_back(sv[0], sv[1]);
  }
  EXPECT_EQ(vardex::ErrorText(conn->KeyEvent(0x41, true)), "write: use of closed network connection");
  EXPECT_EQ(vardex::ErrorText(conn->CutText("abc")), "write: use of closed network connection");
  for (auto [a, b] : pairs) {
    char ch;
    EXPECT_EQ(::recv(a, &ch, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(::recv(b, &ch, 1, MSG_DONTWAIT), -1);
    ::close(a);
    ::close(b);
  }
}

TEST(RfbClose, WakesReaderBlockedOnFullQueue) {
  auto queue = std::make_shared<ServerMessageQueue>(1);
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    peer.Send(Hex("02 02 02 02"));
    EXPECT_TRUE(peer.SeesEOF());
  });
  ClientConfig config;
  config.ServerMessageCh = queue;
  auto [conn, err] = Client(server.Dial(), config);
  ASSERT_EQ(err, nullptr) << err->Error();
  // Nobody drains: the reader fills the queue and waits to hand over the next.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (queue->Size() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(queue->Size(), 1u);
  std::this_thread::sleep_for(50ms);
  auto closed = std::async(std::launch::async, [conn = conn.get()] { return conn->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "Close did not return";
  EXPECT_EQ(closed.get(), nullptr);
  EXPECT_EQ(queue->Size(), 1u);
  server.Join();
}

TEST(RfbClose, ConcurrentWithSendsAndOtherClosers) {
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    // Drain whatever the sender manages until the client goes away.
    peer.Drain();
  });
  auto [conn, err] = Client(server.Dial(), ClientConfig{});
  ASSERT_EQ(err, nullptr) << err->Error();
  std::atomic<bool> failed{false};
  std::thread sender([&, conn = conn.get()] {
    for (int i = 0; i < 1000000 && !failed; i++)
      if (conn->KeyEvent(0x61, i % 2 == 0)) failed = true;
  });
  std::this_thread::sleep_for(20ms);
  vardex::Error results[3];
  std::thread closers[3];
  for (int i = 0; i < 3; i++) closers[i] = std::thread([&, i, conn = conn.get()] { results[i] = conn->Close(); });
  for (auto& t : closers) t.join();
  sender.join();
  EXPECT_TRUE(failed);
  int first = 0;
  for (auto& e : results) {
    if (!e)
      first++;
    else
      EXPECT_EQ(e->Error(), "close: use of closed network connection");
  }
  EXPECT_EQ(first, 1);
  server.Join();
}

TEST(RfbClose, DestructorWithoutClose) {
  auto queue = std::make_shared<ServerMessageQueue>(1);
  ScriptedServer server([&](Peer& peer) {
    peer.Handshake();
    peer.Send(Hex("02 02 02"));
    EXPECT_TRUE(peer.SeesEOF());
  });
  {
    ClientConfig config;
    config.ServerMessageCh = queue;
    auto [conn, err] = Client(server.Dial(), config);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_NE(queue->Take(5s), nullptr);
  }
  server.Join();
}

}  // namespace
}  // namespace rfbclient
