#include "rfbclient/client.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "base/mutex.h"
#include "base/thread.h"
#include "text/big_endian.h"

namespace rfbclient {
namespace {

// The connection whose reader runs on this thread, if any.
thread_local const ClientConn* tls_reader_of = nullptr;

void Put16(std::string& out, uint16_t v) { text::AppendBigEndian16(out, v); }

void Put32(std::string& out, uint32_t v) { text::AppendBigEndian32(out, v); }

// A byte string shown with its control and non-ASCII bytes escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '\n')
      out += "\\n";
    else if (ch == '"' || ch == '\\')
      (out += '\\') += static_cast<char>(ch);
    else if (ch < 0x20 || ch >= 0x7f)
      out += fmt::format("\\x{:02x}", ch);
    else
      out += static_cast<char>(ch);
  }
  return out + "\"";
}

// Parses "RFB %d.%d\n" into two unsigned 8-bit numbers.
vardex::Result<std::pair<uint8_t, uint8_t>> ParseVersion(const std::string& text) {
  auto mismatch = [&] {
    return vardex::Result<std::pair<uint8_t, uint8_t>>{
        {}, vardex::Errorf("protocol version {}: input does not match format \"RFB %d.%d\\n\"", Quote(text))};
  };
  size_t pos = 0;
  if (text.compare(0, 4, "RFB ") != 0) return mismatch();
  pos = 4;
  uint8_t numbers[2] = {};
  for (int i = 0; i < 2; i++) {
    size_t start = pos;
    unsigned value = 0;
    bool overflow = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      if (value > 255) overflow = true;
      if (overflow) value = 256;
      pos++;
    }
    if (pos == start) return mismatch();
    if (overflow)
      return {
          {},
          vardex::Errorf("protocol version {}: number out of range: {}", Quote(text), text.substr(start, pos - start))};
    numbers[i] = static_cast<uint8_t>(value);
    char want = i == 0 ? '.' : '\n';
    if (pos >= text.size() || text[pos] != want) return mismatch();
    pos++;
  }
  return {{numbers[0], numbers[1]}, nullptr};
}

// The failure reason after a refused handshake; "<error>" when it cannot be
// read or is longer than the bound.
std::string ReadErrorReason(Reader& r) {
  auto [length, err] = r.U32();
  if (err || length > kMaxTextLength) return "<error>";
  auto [text, rerr] = r.Bytes(length);
  if (rerr) return "<error>";
  return text;
}

// One code point from UTF-8 at pos; an invalid byte is U+FFFD of length 1.
uint32_t DecodeRune(const std::string& s, size_t pos, size_t& length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  length = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  uint32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 3, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 4, cp = b0 & 0x07, min = 0x10000;
  else
    return 0xFFFD;
  if (pos + n > s.size()) return 0xFFFD;
  for (size_t i = 1; i < n; i++) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = n;
  return cp;
}

std::string EncodeRune(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

}  // namespace

std::string WritePixelFormat(const PixelFormat& f) {
  std::string out;
  out.push_back(static_cast<char>(f.BPP));
  out.push_back(static_cast<char>(f.Depth));
  out.push_back(f.BigEndian ? 1 : 0);
  out.push_back(f.TrueColor ? 1 : 0);
  if (f.TrueColor) {
    Put16(out, f.RedMax);
    Put16(out, f.GreenMax);
    Put16(out, f.BlueMax);
    out.push_back(static_cast<char>(f.RedShift));
    out.push_back(static_cast<char>(f.GreenShift));
    out.push_back(static_cast<char>(f.BlueShift));
  } else {
    out.append(9, '\0');
  }
  out.append(3, '\0');
  return out;
}

vardex::Error CheckPixelFormat(const PixelFormat& f) {
  if (f.BPP != 8 && f.BPP != 16 && f.BPP != 32)
    return vardex::Errorf("unsupported pixel format: {} bits per pixel (8, 16 or 32 are supported)", f.BPP);
  if (f.Depth == 0 || f.Depth > f.BPP)
    return vardex::Errorf("unsupported pixel format: depth {} does not fit {} bits per pixel", f.Depth, f.BPP);
  return nullptr;
}

vardex::Error ReadPixelFormat(Reader& r, PixelFormat& f) {
  // All 16 bytes first, so the stream stays aligned whatever they hold.
  unsigned char b[16];
  if (auto err = r.ReadFull(b, sizeof b)) return err;
  f.BPP = b[0];
  f.Depth = b[1];
  f.BigEndian = b[2] != 0;
  f.TrueColor = b[3] != 0;
  if (f.TrueColor) {
    f.RedMax = text::ReadBigEndian16(b + 4);
    f.GreenMax = text::ReadBigEndian16(b + 6);
    f.BlueMax = text::ReadBigEndian16(b + 8);
    f.RedShift = b[10];
    f.GreenShift = b[11];
    f.BlueShift = b[12];
  }
  return nullptr;
}

bool ServerMessageQueue::Put(std::shared_ptr<ServerMessage> message, std::stop_token stop) {
  base::MutexLock lock(mu_);
  if (!cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return items_.size() < capacity_; })) return false;
  items_.push_back(std::move(message));
  cv_.NotifyAll();
  return true;
}

std::shared_ptr<ServerMessage> ServerMessageQueue::Take(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  if (!cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return !items_.empty(); })) return nullptr;
  auto message = std::move(items_.front());
  items_.pop_front();
  cv_.NotifyAll();
  return message;
}

size_t ServerMessageQueue::Size() const {
  base::MutexLock lock(mu_);
  return items_.size();
}

ClientConn::ClientConn(base::Socket conn, ClientConfig config) : c_(std::move(conn)), config_(std::move(config)) {}

ClientConn::~ClientConn() {
  Close();
  base::MutexLock lock(join_mu_);
  if (reader_.joinable()) {
    // The reader would go on running inside a destroyed connection.
    if (onReaderThread()) base::Fatal("rfbclient: connection destroyed on its own reader thread");
    reader_.join();
  }
}

bool ClientConn::onReaderThread() const { return tls_reader_of == this; }

rfbclient::PixelFormat ClientConn::PixelFormat() const {
  base::MutexLock lock(state_mu_);
  return pixel_format_;
}

ColorMapTable ClientConn::ColorMap() const {
  base::MutexLock lock(state_mu_);
  return color_map_;
}

std::vector<std::shared_ptr<Encoding>> ClientConn::Encs() const {
  base::MutexLock lock(state_mu_);
  return encs_;
}

vardex::Error ClientConn::StoreColors(uint32_t first, const std::vector<Color>& colors) {
  uint64_t end = uint64_t{first} + colors.size();
  base::MutexLock lock(state_mu_);
  if (!colors.empty() && end > color_map_.size())
    return vardex::Errorf("color map entries {} to {} out of range (the map has {})", first, end - 1,
                          color_map_.size());
  for (size_t i = 0; i < colors.size(); i++) color_map_[first + i] = colors[i];
  return nullptr;
}

vardex::Error ClientConn::send(const std::string& message) {
  base::MutexLock lock(write_mu_);
  // Once closed the descriptor number may belong to another file.
  if (fd_closed_) return vardex::MakeError("write: use of closed network connection");
  return c_.SendAll(message.data(), message.size());
}

vardex::Error ClientConn::SetPixelFormat(const rfbclient::PixelFormat& format) {
  if (auto err = CheckPixelFormat(format)) return err;
  std::string msg(4, '\0');
  msg += WritePixelFormat(format);
  // Held across the write: the server may answer in the new format at once,
  // and the reader must not decode that answer with the old one.
  base::MutexLock lock(state_mu_);
  if (auto err = send(msg)) return err;
  color_map_ = ColorMapTable{};
  pixel_format_ = format;
  return nullptr;
}

vardex::Error ClientConn::SetEncodings(const std::vector<std::shared_ptr<Encoding>>& encs) {
  // The count field has 16 bits; a longer list would garble the stream.
  if (encs.size() > 0xFFFF) return vardex::Errorf("too many encodings: {} (at most {})", encs.size(), 0xFFFF);
  std::string msg = {2, 0};
  Put16(msg, static_cast<uint16_t>(encs.size()));
  for (const auto& enc : encs) Put32(msg, static_cast<uint32_t>(enc ? enc->Type() : 0));
  base::MutexLock lock(state_mu_);  // as in SetPixelFormat
  if (auto err = send(msg)) return err;
  encs_ = encs;
  return nullptr;
}

vardex::Error ClientConn::FramebufferUpdateRequest(bool incremental, uint16_t x, uint16_t y, uint16_t width,
                                                   uint16_t height) {
  std::string msg = {3, static_cast<char>(incremental ? 1 : 0)};
  Put16(msg, x);
  Put16(msg, y);
  Put16(msg, width);
  Put16(msg, height);
  return send(msg);
}

vardex::Error ClientConn::KeyEvent(uint32_t keysym, bool down) {
  std::string msg = {4, static_cast<char>(down ? 1 : 0), 0, 0};
  Put32(msg, keysym);
  return send(msg);
}

vardex::Error ClientConn::PointerEvent(ButtonMask mask, uint16_t x, uint16_t y) {
  std::string msg = {5, static_cast<char>(mask)};
  Put16(msg, x);
  Put16(msg, y);
  return send(msg);
}

vardex::Error ClientConn::CutText(const std::string& text) {
  std::string latin1;
  for (size_t pos = 0; pos < text.size();) {
    size_t length;
    uint32_t cp = DecodeRune(text, pos, length);
    if (cp > 0xFF) return vardex::Errorf("Character '{}' is not valid Latin-1", EncodeRune(cp));
    latin1.push_back(static_cast<char>(cp));
    pos += length;
  }
  std::string msg = {6, 0, 0, 0};
  Put32(msg, static_cast<uint32_t>(latin1.size()));
  msg += latin1;
  return send(msg);
}

vardex::Error ClientConn::Close() {
  base::MutexLock lock(close_mu_);
  if (close_started_) {
    // The reader must not wait here: the first closer may be joining it.
    if (!onReaderThread()) close_cv_.Wait(lock, [&]() REQUIRES(close_mu_) { return close_done_; });
    lock.Unlock();
    if (!onReaderThread()) {
      base::MutexLock join(join_mu_);
      if (reader_.joinable()) reader_.join();
    }
    return vardex::MakeError("close: use of closed network connection");
  }
  close_started_ = true;
  lock.Unlock();

  // Wakes the reader in its read and in a hand-off to the queue.
  c_.Shutdown();
  stop_.request_stop();
  if (!onReaderThread()) {
    base::MutexLock join(join_mu_);
    if (reader_.joinable()) reader_.join();
  }
  vardex::Error err;
  {
    // Waits for a send in progress (the shutdown ended it) before the
    // descriptor goes away.
    base::MutexLock write(write_mu_);
    int fd = c_.Release();
    if (fd >= 0 && ::close(fd) != 0) err = vardex::Errorf("close: {}", ::strerror(errno));
    fd_closed_ = true;
  }
  lock.Lock();
  close_err_ = err;
  close_done_ = true;
  close_cv_.NotifyAll();
  return err;
}

vardex::Error ClientConn::handshake() {
  // Unbuffered: an authentication method reads the socket itself.
  Reader r([this](void* data, size_t size) { return c_.Recv(data, size); }, 0);

  auto [version, err] = r.Bytes(12);
  if (err) return err;
  auto [numbers, perr] = ParseVersion(version);
  if (perr) return perr;
  auto [major, minor] = numbers;
  if (major < 3) return vardex::Errorf("unsupported major version, less than 3: {}", major);
  if (minor < 8) return vardex::Errorf("unsupported minor version, less than 8: {}", minor);
  if (auto werr = send("RFB 003.008\n")) return werr;

  auto [count, cerr] = r.U8();
  if (cerr) return cerr;
  if (count == 0) return vardex::Errorf("no security types: {}", ReadErrorReason(r));
  auto [offered, oerr] = r.Bytes(count);
  if (oerr) return oerr;

  std::vector<std::shared_ptr<ClientAuth>> auths;
  if (config_.Auth)
    auths = *config_.Auth;
  else
    auths.push_back(std::make_shared<ClientAuthNone>());
  std::shared_ptr<ClientAuth> chosen;
  for (const auto& auth : auths) {
    if (!auth) continue;
    for (unsigned char type : offered) {
      if (auth->SecurityType() == type) {
        chosen = auth;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) {
    std::string list = "[";
    for (size_t i = 0; i < offered.size(); i++) {
      if (i) list += ' ';
      list += std::to_string(static_cast<unsigned char>(offered[i]));
    }
    list += ']';
    return vardex::Errorf("no suitable auth schemes found. server supported: {}", list);
  }
  if (auto werr = send(std::string(1, static_cast<char>(chosen->SecurityType())))) return werr;
  if (auto aerr = chosen->Handshake(c_)) return aerr;

  auto [result, rerr] = r.U32();
  if (rerr) return rerr;
  if (result == 1) return vardex::Errorf("security handshake failed: {}", ReadErrorReason(r));

  if (auto werr = send(std::string(1, config_.Exclusive ? 0 : 1))) return werr;

  auto [width, werr] = r.U16();
  if (werr) return werr;
  auto [height, herr] = r.U16();
  if (herr) return herr;
  width_ = width;
  height_ = height;
  rfbclient::PixelFormat format;
  if (auto ferr = ReadPixelFormat(r, format)) return ferr;
  if (auto ferr = CheckPixelFormat(format)) return ferr;
  {
    base::MutexLock lock(state_mu_);
    pixel_format_ = format;
  }
  auto [name_length, nerr] = r.U32();
  if (nerr) return nerr;
  if (name_length > kMaxTextLength)
    return vardex::Errorf("desktop name too long: {} bytes (at most {})", name_length, kMaxTextLength);
  auto [name, naerr] = r.Bytes(name_length);
  if (naerr) return naerr;
  desktop_name_ = std::move(name);
  return nullptr;
}

void ClientConn::mainLoop() {
  tls_reader_of = this;
  std::map<uint8_t, std::shared_ptr<ServerMessage>> table;
  for (std::shared_ptr<ServerMessage> kind :
       {std::shared_ptr<ServerMessage>(std::make_shared<FramebufferUpdateMessage>()),
        std::shared_ptr<ServerMessage>(std::make_shared<SetColorMapEntriesMessage>()),
        std::shared_ptr<ServerMessage>(std::make_shared<BellMessage>()),
        std::shared_ptr<ServerMessage>(std::make_shared<ServerCutTextMessage>())})
    table[kind->Type()] = kind;
  for (const auto& kind : config_.ServerMessages)
    if (kind) table[kind->Type()] = kind;

  Reader r([this](void* data, size_t size) { return c_.Recv(data, size); });
  std::stop_token stop = stop_.get_token();
  while (!stop.stop_requested()) {
    auto [type, err] = r.U8();
    if (err) break;
    auto kind = table.find(type);
    if (kind == table.end()) break;
    auto [message, rerr] = kind->second->Read(*this, r);
    if (rerr) break;
    if (message && config_.ServerMessageCh && !config_.ServerMessageCh->Put(std::move(message), stop)) break;
  }
  Close();
  tls_reader_of = nullptr;
}

vardex::Result<std::unique_ptr<ClientConn>> Client(base::Socket conn, ClientConfig config) {
  std::unique_ptr<ClientConn> c(new ClientConn(std::move(conn), std::move(config)));
  if (auto err = c->handshake()) {
    c->Close();
    return {nullptr, err};
  }
  ClientConn* raw = c.get();
  base::MutexLock lock(c->join_mu_);
  c->reader_ = base::StartThread([raw] { raw->mainLoop(); });
  return {std::move(c), nullptr};
}

}  // namespace rfbclient
