// A small client of the remote framebuffer protocol 3.8: the opening
// handshake, every core client-to-server message, and a reader thread that
// parses server messages (raw pixel decoding built in).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/socket.h"

namespace rfbclient {

class ClientConn;

// Bounds on lengths a server sends, checked before anything is allocated.
inline constexpr uint32_t kMaxTextLength = 1 << 20;         // desktop name, reasons, cut text
inline constexpr uint64_t kMaxRectanglePixels = 16u << 20;  // one raw rectangle
inline constexpr uint64_t kMaxUpdatePixels = 16u << 20;     // all rectangles of one update

// Big-endian reads over a byte source with a buffer in front of it.
class Reader {
 public:
  // Reads up to size bytes; 0 with no error is the end of the stream.
  using Source = std::function<vardex::Result<size_t>(void* data, size_t size)>;
  // A buffer_size of 0 reads exactly what is asked for, nothing ahead.
  explicit Reader(Source source, size_t buffer_size = 64 * 1024);
  // A reader over bytes in memory.
  static Reader FromString(std::string data);

  // Reads exactly size bytes or fails.
  vardex::Error ReadFull(void* data, size_t size);
  vardex::Error Skip(size_t size);
  vardex::Result<uint8_t> U8();
  vardex::Result<uint16_t> U16();
  vardex::Result<uint32_t> U32();
  vardex::Result<int32_t> S32();
  // Exactly size bytes as text.
  vardex::Result<std::string> Bytes(size_t size);

 private:
  Source source_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct PixelFormat {
  uint8_t BPP = 0;
  uint8_t Depth = 0;
  bool BigEndian = false;
  bool TrueColor = false;
  uint16_t RedMax = 0;
  uint16_t GreenMax = 0;
  uint16_t BlueMax = 0;
  uint8_t RedShift = 0;
  uint8_t GreenShift = 0;
  uint8_t BlueShift = 0;
  bool operator==(const PixelFormat&) const = default;
};

// The 16-byte wire record; maxima and shifts are zero when TrueColor is clear.
std::string WritePixelFormat(const PixelFormat& format);
// Reads the 16-byte record into format; maxima and shifts are only taken
// when the true-colour flag is set, otherwise they keep their values.
vardex::Error ReadPixelFormat(Reader& r, PixelFormat& format);
// Only 8, 16 and 32 bits per pixel, with a depth of 1 up to that many bits,
// can be decoded.
vardex::Error CheckPixelFormat(const PixelFormat& format);

struct Color {
  uint16_t R = 0;
  uint16_t G = 0;
  uint16_t B = 0;
  bool operator==(const Color&) const = default;
};

using ColorMapTable = std::array<Color, 256>;
using ButtonMask = uint8_t;

// An authentication method offered by the client.
class ClientAuth {
 public:
  virtual ~ClientAuth() = default;
  // Runs the method's exchange on the connection.
  virtual vardex::Error Handshake(const base::Socket& conn) = 0;
  virtual uint8_t SecurityType() const = 0;
};

// Security type 1: nothing is exchanged.
class ClientAuthNone : public ClientAuth {
 public:
  vardex::Error Handshake(const base::Socket& conn) override { return nullptr; }
  uint8_t SecurityType() const override { return 1; }
};

struct Rectangle;

// A rectangle encoding; Read returns a new value holding one rectangle's data.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual vardex::Result<std::shared_ptr<Encoding>> Read(ClientConn& conn, const Rectangle& rect, Reader& r) = 0;
  virtual int32_t Type() const = 0;
};

// Encoding 0: one colour per pixel, row by row.
class RawEncoding : public Encoding {
 public:
  std::vector<Color> Colors;
  vardex::Result<std::shared_ptr<Encoding>> Read(ClientConn& conn, const Rectangle& rect, Reader& r) override;
  int32_t Type() const override { return 0; }
};

struct Rectangle {
  uint16_t X = 0;
  uint16_t Y = 0;
  uint16_t Width = 0;
  uint16_t Height = 0;
  std::shared_ptr<Encoding> Enc;
};

// A server-to-client message kind; Read parses the body after the type byte
// and returns a new value holding it.
class ServerMessage {
 public:
  virtual ~ServerMessage() = default;
  virtual vardex::Result<std::shared_ptr<ServerMessage>> Read(ClientConn& conn, Reader& r) = 0;
  virtual uint8_t Type() const = 0;
};

class FramebufferUpdateMessage : public ServerMessage {
 public:
  std::vector<Rectangle> Rectangles;
  vardex::Result<std::shared_ptr<ServerMessage>> Read(ClientConn& conn, Reader& r) override;
  uint8_t Type() const override { return 0; }
};

class SetColorMapEntriesMessage : public ServerMessage {
 public:
  uint16_t FirstColor = 0;
  std::vector<Color> Colors;
  vardex::Result<std::shared_ptr<ServerMessage>> Read(ClientConn& conn, Reader& r) override;
  uint8_t Type() const override { return 1; }
};

class BellMessage : public ServerMessage {
 public:
  vardex::Result<std::shared_ptr<ServerMessage>> Read(ClientConn& conn, Reader& r) override;
  uint8_t Type() const override { return 2; }
};

class ServerCutTextMessage : public ServerMessage {
 public:
  std::string Text;  // byte for byte as sent
  vardex::Result<std::shared_ptr<ServerMessage>> Read(ClientConn& conn, Reader& r) override;
  uint8_t Type() const override { return 3; }
};

// The hand-off queue between the reader thread and the caller, who must keep
// draining it or the reader stops reading.
class ServerMessageQueue {
 public:
  explicit ServerMessageQueue(size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}
  // Waits for room; false when stop was requested first (nothing queued).
  bool Put(std::shared_ptr<ServerMessage> message, std::stop_token stop);
  // The oldest message, waiting at most timeout; null when none came.
  std::shared_ptr<ServerMessage> Take(std::chrono::milliseconds timeout);
  size_t Size() const;

 private:
  size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVarAny cv_;
  std::deque<std::shared_ptr<ServerMessage>> items_ GUARDED_BY(mu_);
};

struct ClientConfig {
  // Most preferred first. Absent means None only; present but empty matches
  // no server offer.
  std::optional<std::vector<std::shared_ptr<ClientAuth>>> Auth;
  // Asks for exclusive access (shared flag 0).
  bool Exclusive = false;
  // Receives every parsed server message; without it they are dropped.
  std::shared_ptr<ServerMessageQueue> ServerMessageCh;
  // Adds message kinds or replaces built-in ones of the same type number.
  std::vector<std::shared_ptr<ServerMessage>> ServerMessages;
};

// One open connection. Its state is guarded, so the reader thread and one
// sending thread may use it at the same time; Close may come from any thread.
class ClientConn {
 public:
  // Closes and waits for the reader thread.
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  uint16_t FrameBufferWidth() const { return width_; }
  uint16_t FrameBufferHeight() const { return height_; }
  const std::string& DesktopName() const { return desktop_name_; }
  const ClientConfig& Config() const { return config_; }

  rfbclient::PixelFormat PixelFormat() const;
  ColorMapTable ColorMap() const;
  std::vector<std::shared_ptr<Encoding>> Encs() const;
  // Stores colours at first, first + 1, ...; fails, storing nothing, when an
  // index would reach past the 256 entries.
  vardex::Error StoreColors(uint32_t first, const std::vector<Color>& colors);

  // Client-to-server messages. Each writes its whole message or fails; the
  // connection's state changes only after a successful write.
  vardex::Error SetPixelFormat(const rfbclient::PixelFormat& format);
  // At most 65535 encodings, the most the message can count.
  vardex::Error SetEncodings(const std::vector<std::shared_ptr<Encoding>>& encs);
  vardex::Error FramebufferUpdateRequest(bool incremental, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
  vardex::Error KeyEvent(uint32_t keysym, bool down);
  vardex::Error PointerEvent(ButtonMask mask, uint16_t x, uint16_t y);
  // Latin-1 only; a character above U+00FF fails before anything is sent.
  vardex::Error CutText(const std::string& text);

  // The first call shuts the connection down, waits for the reader thread
  // (unless called on it) and closes the descriptor, returning that close's
  // error; later calls return the already-closed connection's error.
  vardex::Error Close();

 private:
  friend vardex::Result<std::unique_ptr<ClientConn>> Client(base::Socket conn, ClientConfig config);
  ClientConn(base::Socket conn, ClientConfig config);

  vardex::Error handshake();
  void mainLoop();
  vardex::Error send(const std::string& message);
  bool onReaderThread() const;

  base::Socket c_;
  const ClientConfig config_;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  std::string desktop_name_;

  mutable base::Mutex state_mu_;  // pixel format, colour map, encodings
  rfbclient::PixelFormat pixel_format_ GUARDED_BY(state_mu_);
  ColorMapTable color_map_ GUARDED_BY(state_mu_){};
  std::vector<std::shared_ptr<Encoding>> encs_ GUARDED_BY(state_mu_);

  base::Mutex write_mu_;  // sends against the closing of the descriptor
  bool fd_closed_ GUARDED_BY(write_mu_) = false;

  base::Mutex close_mu_;
  base::CondVar close_cv_;
  bool close_started_ GUARDED_BY(close_mu_) = false;
  bool close_done_ GUARDED_BY(close_mu_) = false;
  vardex::Error close_err_ GUARDED_BY(close_mu_);

  std::stop_source stop_;
  base::Mutex join_mu_;
  std::thread reader_ GUARDED_BY(join_mu_);
};

// Runs the opening handshake over a connected stream and starts the reader
// thread. The connection is owned from here on; on failure it is closed
// before the error is returned.
vardex::Result<std::unique_ptr<ClientConn>> Client(base::Socket conn, ClientConfig config);

}  // namespace rfbclient
