#include <algorithm>
#include <map>

#include "rfbclient/client.h"
#include "text/big_endian.h"

namespace rfbclient {
namespace {

uint16_t Component(uint32_t pixel, uint8_t shift, uint16_t max) {
  if (shift >= 32) return 0;
  return static_cast<uint16_t>((pixel >> shift) & max);
}

}  // namespace

vardex::Result<std::shared_ptr<Encoding>> RawEncoding::Read(ClientConn& conn, const Rectangle& rect, Reader& r) {
  const PixelFormat format = conn.PixelFormat();
  const uint64_t pixels = uint64_t{rect.Width} * rect.Height;
  if (pixels > kMaxRectanglePixels)
    return {nullptr, vardex::Errorf("raw rectangle of {}x{} pixels is larger than {} pixels", rect.Width, rect.Height,
                                    kMaxRectanglePixels)};
  ColorMapTable map{};
  if (!format.TrueColor) map = conn.ColorMap();

  const size_t bytes_per_pixel = format.BPP / 8;
  auto out = std::make_shared<RawEncoding>();
  // Grows with the data that actually arrives.
  out->Colors.reserve(static_cast<size_t>(std::min<uint64_t>(pixels, 1 << 20)));
  std::vector<unsigned char> row(size_t{rect.Width} * bytes_per_pixel);
  for (uint32_t y = 0; y < rect.Height; y++) {
    if (auto err = r.ReadFull(row.data(), row.size())) return {nullptr, err};
    const unsigned char* p = row.data();
    for (uint32_t x = 0; x < rect.Width; x++, p += bytes_per_pixel) {
      uint32_t pixel = 0;
      switch (format.BPP) {
        case 8:
          pixel = p[0];
          break;
        case 16:
          pixel = format.BigEndian ? (uint32_t{p[0]} << 8) | p[1] : (uint32_t{p[1]} << 8) | p[0];
          break;
        case 32:
          pixel = format.BigEndian ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
                                   : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
          break;
        default:
          break;
      }
      if (format.TrueColor) {
        out->Colors.push_back({Component(pixel, format.RedShift, format.RedMax),
                               Component(pixel, format.GreenShift, format.GreenMax),
                               Component(pixel, format.BlueShift, format.BlueMax)});
      } else {
        if (pixel >= map.size())
          return {nullptr, vardex::Errorf("color map index {} out of range (the map has {})", pixel, map.size())};
        out->Colors.push_back(map[pixel]);
      }
    }
  }
  return {out, nullptr};
}

vardex::Result<std::shared_ptr<ServerMessage>> FramebufferUpdateMessage::Read(ClientConn& conn, Reader& r) {
  if (auto err = r.Skip(1)) return {nullptr, err};
  auto [count, err] = r.U16();
  if (err) return {nullptr, err};

  std::map<int32_t, std::shared_ptr<Encoding>> table;
  for (const auto& enc : conn.Encs())
    if (enc) table[enc->Type()] = enc;
  // Raw decoding is always the built-in one.
  table[0] = std::make_shared<RawEncoding>();

  auto out = std::make_shared<FramebufferUpdateMessage>();
  out->Rectangles.reserve(std::min<size_t>(count, 256));  // grows as rectangles arrive
  uint64_t pixels = 0;
  for (uint32_t i = 0; i < count; i++) {
    unsigned char b[12];
    if (auto rerr = r.ReadFull(b, sizeof b)) return {nullptr, rerr};
    Rectangle rect;
    rect.X = text::ReadBigEndian16(b);
    rect.Y = text::ReadBigEndian16(b + 2);
    rect.Width = text::ReadBigEndian16(b + 4);
    rect.Height = text::ReadBigEndian16(b + 6);
    const auto number = static_cast<int32_t>(text::ReadBigEndian32(b + 8));
    // One rectangle is bounded by its encoding; together they are bounded
    // here, before the next one is decoded.
    const uint64_t area = uint64_t{rect.Width} * rect.Height;
    if (pixels > 0 && pixels + area > kMaxUpdatePixels)
      return {nullptr, vardex::Errorf("framebuffer update of more than {} pixels", kMaxUpdatePixels)};
    pixels += area;
    auto enc = table.find(number);
    if (enc == table.end()) return {nullptr, vardex::Errorf("unsupported encoding type: {}", number)};
    auto [decoded, derr] = enc->second->Read(conn, rect, r);
    if (derr) return {nullptr, derr};
    rect.Enc = std::move(decoded);
    out->Rectangles.push_back(std::move(rect));
  }
  return {out, nullptr};
}

vardex::Result<std::shared_ptr<ServerMessage>> SetColorMapEntriesMessage::Read(ClientConn& conn, Reader& r) {
  if (auto err = r.Skip(1)) return {nullptr, err};
  auto [first, ferr] = r.U16();
  if (ferr) return {nullptr, ferr};
  auto [count, cerr] = r.U16();
  if (cerr) return {nullptr, cerr};
  if (count > 0 && uint32_t{first} + count > std::tuple_size_v<ColorMapTable>)
    return {nullptr, vardex::Errorf("color map entries {} to {} out of range (the map has {})", first,
                                    uint32_t{first} + count - 1, std::tuple_size_v<ColorMapTable>)};
  auto out = std::make_shared<SetColorMapEntriesMessage>();
  out->FirstColor = first;
  out->Colors.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    unsigned char b[6];
    if (auto err = r.ReadFull(b, sizeof b)) return {nullptr, err};
    out->Colors.push_back({text::ReadBigEndian16(b), text::ReadBigEndian16(b + 2), text::ReadBigEndian16(b + 4)});
  }
  if (auto err = conn.StoreColors(first, out->Colors)) return {nullptr, err};
  return {out, nullptr};
}

vardex::Result<std::shared_ptr<ServerMessage>> BellMessage::Read(ClientConn& conn, Reader& r) {
  return {std::make_shared<BellMessage>(), nullptr};
}

vardex::Result<std::shared_ptr<ServerMessage>> ServerCutTextMessage::Read(ClientConn& conn, Reader& r) {
  if (auto err = r.Skip(3)) return {nullptr, err};
  auto [length, err] = r.U32();
  if (err) return {nullptr, err};
  if (length > kMaxTextLength)
    return {nullptr, vardex::Errorf("server cut text too long: {} bytes (at most {})", length, kMaxTextLength)};
  auto [text, terr] = r.Bytes(length);
  if (terr) return {nullptr, terr};
  auto out = std::make_shared<ServerCutTextMessage>();
  out->Text = std::move(text);
  return {out, nullptr};
}

}  // namespace rfbclient
