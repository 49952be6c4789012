#include "vardex/rpc/wire.h"

#include <cstring>
#include <vector>

#include "text/big_endian.h"

namespace vardex::rpc {
namespace {

constexpr size_t kHeader = 4 + 1 + 8 + 4;  // length, kind, seq, text length
constexpr size_t kReadChunk = 64 * 1024;

void StartFrame(std::string& out, FrameKind kind, uint64_t seq, std::string_view text) {
  out.resize(kHeader);
  out[4] = static_cast<char>(kind);
  text::WriteBigEndian64(&out[5], seq);
  text::WriteBigEndian32(&out[13], static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Walks one CBOR item without recursion: checks that every length fits the
// input and that containers nest at most max_depth deep.
Error CheckCbor(const unsigned char* p, size_t n, int max_depth) {
  std::vector<int64_t> open;  // items left per open container; -1 = indefinite
  size_t i = 0;
  auto bad = [] { return MakeError("decode: malformed CBOR"); };
  while (true) {
    if (i >= n) return bad();
    unsigned char b = p[i++];
    int major = b >> 5;
    int info = b & 31;
    bool complete = true;
    if (b == 0xff) {
      if (open.empty() || open.back() != -1) return bad();
      open.pop_back();
    } else {
      uint64_t arg = 0;
      bool indefinite = false;
      if (info < 24) {
        arg = static_cast<uint64_t>(info);
      } else if (info <= 27) {
        size_t len = size_t{1} << (info - 24);
        if (n - i < len) return bad();
        for (size_t k = 0; k < len; ++k) arg = (arg << 8) | p[i + k];
        i += len;
      } else if (info == 31 && major >= 2 && major <= 5) {
        indefinite = true;
      } else {
        return bad();
      }
      switch (major) {
        case 2:
        case 3:
          if (indefinite) {
            open.push_back(-1);
            complete = false;
          } else {
            if (arg > n - i) return bad();
            i += static_cast<size_t>(arg);
          }
          break;
        case 4:
        case 5: {
          if (indefinite) {
            open.push_back(-1);
            complete = false;
            break;
          }
          uint64_t items = arg;
          if (major == 5) {
            if (items > (n - i) / 2) return bad();
            items *= 2;
          }
          if (items > n - i) return bad();
          if (items > 0) {
            open.push_back(static_cast<int64_t>(items));
            complete = false;
          }
          break;
        }
        case 6:
          // The tagged item follows; the decoder recurses for each tag, so
          // a tag counts as a level.
          open.push_back(1);
          complete = false;
          break;
        default:
          break;
      }
      if (static_cast<int>(open.size()) > max_depth)
        return Errorf("decode: value nested deeper than {} levels", kMaxValueDepth);
    }
    if (complete) {
      while (!open.empty()) {
        if (open.back() == -1) break;
        if (--open.back() > 0) break;
        open.pop_back();
      }
      if (open.empty()) return i == n ? nullptr : MakeError("decode: trailing bytes after value");
    }
  }
}

}  // namespace

Result<std::string> EncodeFrame(FrameKind kind, uint64_t seq, std::string_view text, const Value& body) {
  std::string out;
  StartFrame(out, kind, seq, text);
  try {
    Value::to_cbor(body, nlohmann::detail::output_adapter<char>(out));
  } catch (const std::exception& e) {
    return {std::string(), Errorf("encode: {}", e.what())};
  }
  if (out.size() - 4 > kMaxFrameSize)
    return {std::string(), Errorf("encode: frame of {} bytes exceeds the limit of {}", out.size() - 4, kMaxFrameSize)};
  text::WriteBigEndian32(&out[0], static_cast<uint32_t>(out.size() - 4));
  return {std::move(out), nullptr};
}

std::string EncodeBareFrame(FrameKind kind, uint64_t seq, std::string_view text) {
  if (text.size() > kMaxFrameSize - (kHeader - 4)) text = text.substr(0, kMaxFrameSize - (kHeader - 4));
  std::string out;
  StartFrame(out, kind, seq, text);
  text::WriteBigEndian32(&out[0], static_cast<uint32_t>(out.size() - 4));
  return out;
}

Result<Value> DecodeBody(std::string_view body) {
  if (body.empty()) return {Value(), nullptr};
  auto p = reinterpret_cast<const unsigned char*>(body.data());
  if (auto err = CheckCbor(p, body.size(), kMaxBodyDepth)) return {Value(), err};
  try {
    return {Value::from_cbor(p, p + body.size(), true, true, Value::cbor_tag_handler_t::ignore), nullptr};
  } catch (const std::exception& e) {
    return {Value(), Errorf("decode: {}", e.what())};
  }
}

Error FrameReader::Fill(size_t need) {
  if (end_ - pos_ >= need) return nullptr;
  if (pos_ > 0) {
    std::memmove(&buf_[0], &buf_[pos_], end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need) {
    // The buffer grows with the bytes that came, not with the length the
    // peer announced: a bare length prefix costs no more than a chunk. It
    // keeps its size between frames, so a read fills no fresh bytes.
    if (end_ == buf_.size()) buf_.resize(end_ + std::max(kReadChunk, std::min(end_, need - end_)));
    auto [n, err] = sock_.Recv(&buf_[end_], buf_.size() - end_);
    if (err) return err;
    if (n == 0) return MakeError(end_ == 0 ? "connection is shut down" : "unexpected EOF");
    end_ += n;
  }
  return nullptr;
}

Error FrameReader::Read(Frame* out) {
  if (auto err = Fill(4)) return err;
  uint32_t len = text::ReadBigEndian32(&buf_[pos_]);
  if (len > kMaxFrameSize) return Errorf("frame of {} bytes exceeds the limit of {}", len, kMaxFrameSize);
  if (len < kHeader - 4) return MakeError("malformed frame");
  if (auto err = Fill(4 + size_t{len})) return err;
  const char* f = &buf_[pos_];
  uint32_t text_len = text::ReadBigEndian32(f + 13);
  if (text_len > len - (kHeader - 4)) return MakeError("malformed frame");
  auto kind = static_cast<unsigned char>(f[4]);
  if (kind > static_cast<unsigned char>(FrameKind::kRecord)) return MakeError("malformed frame");
  out->kind = static_cast<FrameKind>(kind);
  out->seq = text::ReadBigEndian64(f + 5);
  out->text.assign(f + kHeader, text_len);
  out->body.assign(f + kHeader + text_len, len - (kHeader - 4) - text_len);
  pos_ += 4 + size_t{len};
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (buf_.size() > 4 * kReadChunk) {
      buf_.clear();
      buf_.shrink_to_fit();
    }
  }
  return nullptr;
}

Error WriteRecord(const base::Socket& sock, const Value& record) {
  auto [frame, err] = EncodeFrame(FrameKind::kRecord, 0, {}, record);
  if (err) return err;
  return sock.SendAll(frame.data(), frame.size());
}

Result<Value> ReadRecord(const base::Socket& sock) {
  FrameReader reader(sock);
  Frame f;
  if (auto err = reader.Read(&f)) return {Value(), err};
  if (f.kind != FrameKind::kRecord) return {Value(), MakeError("malformed record")};
  return DecodeBody(f.body);
}

}  // namespace vardex::rpc
