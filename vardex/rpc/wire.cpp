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

// Estimated bytes that decoding takes, close to what the decoder allocates
// and never below it: a list element's slot (with the slack of a growing
// list), a list's and a map's own object, a map entry's node (its key's
// text and its value's slot included), a text's object, and a long text's
// bytes (with the slack of a growing string).
constexpr uint64_t kSlotCost = 32;
constexpr uint64_t kListCost = 48;
constexpr uint64_t kMapCost = 64;
constexpr uint64_t kEntryCost = 96;
constexpr uint64_t kTextCost = 64;
constexpr uint64_t kShortText = 15;  // held inside the text's object

// Walks one CBOR item without recursion: checks that every length fits the
// input, that containers nest at most max_depth deep and that the estimated
// cost of its value stays within limit.
Error CheckCbor(const unsigned char* p, size_t n, int max_depth, uint64_t limit, uint64_t* cost, uint64_t* items,
                bool* bomb) {
  struct Open {
    int64_t left;  // items left; -1 = indefinite
    bool map;
    bool key_next;  // in a map: whether the next item is a key
  };
  std::vector<Open> open;
  size_t i = 0;
  auto bad = [] { return MakeError("decode: malformed CBOR"); };
  while (true) {
    if (i >= n) return bad();
    unsigned char b = p[i++];
    int major = b >> 5;
    int info = b & 31;
    bool complete = true;
    if (b == 0xff) {
      if (open.empty() || open.back().left != -1) return bad();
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
      bool in_map = !open.empty() && open.back().map;
      bool key = in_map && open.back().key_next;
      if (major != 6) {
        ++*items;
        if (key)
          *cost += kEntryCost;
        else if (!in_map)
          *cost += kSlotCost;
      }
      switch (major) {
        case 2:
        case 3:
          if (!key) *cost += kTextCost;
          if (indefinite) {
            open.push_back({-1, false, false});
            complete = false;
          } else {
            if (arg > n - i) return bad();
            if (arg > kShortText) *cost += 2 * arg + 16;
            i += static_cast<size_t>(arg);
          }
          break;
        case 4:
        case 5: {
          *cost += major == 4 ? kListCost : kMapCost;
          if (indefinite) {
            open.push_back({-1, major == 5, true});
            complete = false;
            break;
          }
          uint64_t children = arg;
          if (major == 5) {
            if (children > (n - i) / 2) return bad();
            children *= 2;
          }
          if (children > n - i) return bad();
          if (children > 0) {
            open.push_back({static_cast<int64_t>(children), major == 5, true});
            complete = false;
          }
          break;
        }
        case 6:
          // The tagged item follows; the decoder recurses for each tag, so
          // a tag counts as a level.
          open.push_back({1, false, false});
          complete = false;
          break;
        default:
          break;
      }
      if (static_cast<int>(open.size()) > max_depth)
        return Errorf("decode: value nested deeper than {} levels", kMaxValueDepth);
      if (*cost > limit) {
        *bomb = true;
        return Errorf("rpc: a frame body of {} bytes would decode to more than {} bytes ({} items so far)", n,
                      limit, *items);
      }
    }
    if (complete) {
      while (!open.empty()) {
        Open& o = open.back();
        o.key_next = !o.key_next;
        if (o.left == -1) break;
        if (--o.left > 0) break;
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

BodyCheck CheckBody(std::string_view body) {
  BodyCheck check;
  if (body.empty()) return check;
  auto p = reinterpret_cast<const unsigned char*>(body.data());
  uint64_t limit = kMaxDecodeFactor * body.size() + kDecodeAllowance;
  uint64_t cost = 0, items = 0;
  check.err = CheckCbor(p, body.size(), kMaxBodyDepth, limit, &cost, &items, &check.bomb);
  check.cost = body.size() + cost;
  return check;
}

Result<Value> DecodeCheckedBody(std::string_view body) {
  if (body.empty()) return {Value(), nullptr};
  auto p = reinterpret_cast<const unsigned char*>(body.data());
  try {
    return {Value::from_cbor(p, p + body.size(), true, true, Value::cbor_tag_handler_t::ignore), nullptr};
  } catch (const std::exception& e) {
    return {Value(), Errorf("decode: {}", e.what())};
  }
}

Result<Value> DecodeBody(std::string_view body) {
  auto check = CheckBody(body);
  if (check.err) return {Value(), check.err};
  return DecodeCheckedBody(body);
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
