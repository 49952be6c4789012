// SSH wire encodings (RFC 4251 section 5) used by the key ring and its agent.
#pragma once

#include <cstdint>
#include <string>

#include "text/big_endian.h"

namespace ssh::wire {

inline void PutUint32(std::string& out, uint32_t v) { text::AppendBigEndian32(out, v); }

inline void PutString(std::string& out, const std::string& s) {
  PutUint32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// A non-negative integer from its big-endian magnitude.
inline void PutMpint(std::string& out, std::string magnitude) {
  size_t lead = magnitude.find_first_not_of('\0');
  magnitude = lead == std::string::npos ? std::string() : magnitude.substr(lead);
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80)) magnitude.insert(0, 1, '\0');
  PutString(out, magnitude);
}

// Reads from a buffer; every getter fails once the buffer is short.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  bool Uint32(uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    v = text::ReadBigEndian32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool String(std::string& s) {
    uint32_t n;
    if (!Uint32(n) || data_.size() - pos_ < n) return false;
    s = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t& b) {
    if (pos_ >= data_.size()) return false;
    b = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

}  // namespace ssh::wire
