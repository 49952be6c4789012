// Frames on an RPC connection: a 4-byte big-endian length of the rest, then a
// kind byte, an 8-byte sequence number, a 4-byte text length, the text (the
// operation name of a request, the error text of an error reply) and a body of
// one CBOR-encoded value. Frames are at most kMaxFrameSize; a longer length
// closes the connection, a body that does not decode fails only its call,
// and a body that would decode past its bound closes the connection too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket.h"
#include "base/value.h"
#include "vardex/rpc/settings.h"

namespace vardex::rpc {

enum class FrameKind : uint8_t { kRequest = 0, kReply = 1, kErrorReply = 2, kRecord = 3 };

struct Frame {
  FrameKind kind = FrameKind::kRecord;
  uint64_t seq = 0;
  std::string text;
  std::string body;
};

// One frame in one buffer, ready for a single write. Fails when the value
// cannot be encoded or the frame would exceed kMaxFrameSize.
Result<std::string> EncodeFrame(FrameKind kind, uint64_t seq, std::string_view text, const Value& body);
// A frame without a body (an error reply).
std::string EncodeBareFrame(FrameKind kind, uint64_t seq, std::string_view text);

// What decoding a CBOR body costs, found by walking it without decoding and
// without recursion (so a peer can exhaust neither the stack nor memory):
// every length within the body, nesting within kMaxBodyDepth, and the
// estimated bytes of its value, items counted, within what a body of its
// size may decode to (settings.h).
struct BodyCheck {
  uint64_t cost = 0;  // the body's bytes and its value's estimated bytes
  Error err;          // why the body cannot be decoded
  bool bomb = false;  // err is the decode bound: the peer's connection ends
};
BodyCheck CheckBody(std::string_view body);
// Decodes a CBOR body that CheckBody accepted. An empty body is the null value.
Result<Value> DecodeCheckedBody(std::string_view body);
// CheckBody, then DecodeCheckedBody.
Result<Value> DecodeBody(std::string_view body);

// Reads frames from one socket through a buffer. Any error means the
// connection cannot go on (end of stream, oversized or malformed frame).
class FrameReader {
 public:
  explicit FrameReader(const base::Socket& sock) : sock_(sock) {}
  Error Read(Frame* out);
  // Whether bytes of a later frame already wait in the buffer.
  bool Buffered() const { return pos_ < end_; }

 private:
  Error Fill(size_t need);
  const base::Socket& sock_;
  std::string buf_;  // unread bytes from pos_ to end_
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One record as its own frame (answer connections).
Error WriteRecord(const base::Socket& sock, const Value& record);
Result<Value> ReadRecord(const base::Socket& sock);

}  // namespace vardex::rpc
