#include <algorithm>
#include <cstring>

#include "rfbclient/client.h"
#include "text/big_endian.h"

namespace rfbclient {

Reader::Reader(Source source, size_t buffer_size) : source_(std::move(source)), buf_(buffer_size) {}

Reader Reader::FromString(std::string data) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return Reader([state](void* out, size_t size) -> vardex::Result<size_t> {
    auto& [bytes, pos] = *state;
    size_t n = std::min(size, bytes.size() - pos);
    std::memcpy(out, bytes.data() + pos, n);
    pos += n;
    return {n, nullptr};
  });
}

vardex::Error Reader::ReadFull(void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    if (pos_ == end_) {
      size_t want = size - done;
      // Large reads go straight to the caller's memory.
      if (want >= buf_.size()) {
        auto [n, err] = source_(out + done, want);
        if (err) return err;
        if (n == 0) return vardex::MakeError(done == 0 ? "EOF" : "unexpected EOF");
        done += n;
        continue;
      }
      auto [n, err] = source_(buf_.data(), buf_.size());
      if (err) return err;
      if (n == 0) return vardex::MakeError(done == 0 ? "EOF" : "unexpected EOF");
      pos_ = 0;
      end_ = n;
    }
    size_t n = std::min(size - done, end_ - pos_);
    std::memcpy(out + done, buf_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
  return nullptr;
}

vardex::Error Reader::Skip(size_t size) {
  unsigned char scratch[256];
  while (size > 0) {
    size_t n = std::min(size, sizeof scratch);
    if (auto err = ReadFull(scratch, n)) return err;
    size -= n;
  }
  return nullptr;
}

vardex::Result<uint8_t> Reader::U8() {
  uint8_t v = 0;
  auto err = ReadFull(&v, 1);
  return {v, err};
}

vardex::Result<uint16_t> Reader::U16() {
  unsigned char b[2] = {};
  auto err = ReadFull(b, 2);
  return {text::ReadBigEndian16(b), err};
}

vardex::Result<uint32_t> Reader::U32() {
  unsigned char b[4] = {};
  auto err = ReadFull(b, 4);
  return {text::ReadBigEndian32(b), err};
}

vardex::Result<int32_t> Reader::S32() {
  auto [v, err] = U32();
  return {static_cast<int32_t>(v), err};
}

vardex::Result<std::string> Reader::Bytes(size_t size) {
  std::string s(size, '\0');
  auto err = ReadFull(s.data(), size);
  if (err) return {std::string(), err};
  return {std::move(s), nullptr};
}

}  // namespace rfbclient
