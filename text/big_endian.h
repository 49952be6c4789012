// Big-endian (network order) integers, as the SSH, RPC and RFB wires
// write them.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// Reads byte by byte, so the data needs no alignment and the host's byte order does not matter.
// The caller must provide two readable bytes: 0x01 0x02 gives 0x0102, or 258.
inline uint16_t ReadBigEndian16(const void* data) {
  auto* p = static_cast<const unsigned char*>(data);
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}

inline uint32_t ReadBigEndian32(const void* data) {
  auto* p = static_cast<const unsigned char*>(data);
  // Each byte is widened to unsigned before its shift; a first byte of 0x80 or more would
  // otherwise be shifted into the sign bit of an int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t ReadBigEndian64(const void* data) {
  auto* p = static_cast<const unsigned char*>(data);
  return (uint64_t{ReadBigEndian32(p)} << 32) | ReadBigEndian32(p + 4);
}

inline void WriteBigEndian16(void* data, uint16_t v) {
  auto* p = static_cast<unsigned char*>(data);
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

inline void WriteBigEndian32(void* data, uint32_t v) {
  auto* p = static_cast<unsigned char*>(data);
  // The high half goes first, which keeps the most significant byte at the lowest address.
  WriteBigEndian16(p, static_cast<uint16_t>(v >> 16));
  WriteBigEndian16(p + 2, static_cast<uint16_t>(v));
}

inline void WriteBigEndian64(void* data, uint64_t v) {
  auto* p = static_cast<unsigned char*>(data);
  WriteBigEndian32(p, static_cast<uint32_t>(v >> 32));
  WriteBigEndian32(p + 4, static_cast<uint32_t>(v));
}

inline void AppendBigEndian16(std::string& out, uint16_t v) {
  char b[2];
  WriteBigEndian16(b, v);
  // The length is passed explicitly because the buffer has no terminator and may hold zero bytes.
  out.append(b, sizeof b);
}

inline void AppendBigEndian32(std::string& out, uint32_t v) {
  char b[4];
  WriteBigEndian32(b, v);
  out.append(b, sizeof b);
}

}  // namespace text
