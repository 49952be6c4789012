/*
 * Answers SSH agent requests from a key ring over a socket pair, one end of which is handed to the
 * client. Start fills in the agent and launches a thread that reads a length and a body, has
 * AgentReply build the answer and sends it back framed. Serving ends when the peer closes, on an
 * I/O error or at a length out of range. The destructor stops that thread before it closes the
 * server end.
 */
#include "communicator/ssh/agent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/thread.h"
#include "communicator/ssh/wire.h"
#include "text/big_endian.h"

namespace ssh {
namespace {

constexpr uint8_t kFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
constexpr uint8_t kSignResponse = 14;
constexpr uint32_t kRsaSha256 = 2;
constexpr uint32_t kRsaSha512 = 4;
// Requests of libssh are small; a longer one is not ours.
constexpr uint32_t kMaxMessage = 256 * 1024;

// A stream socket may deliver a message in pieces, so this reads on until n bytes are there. End
// of stream counts as failure, even partway through.
bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // Without MSG_NOSIGNAL, writing after the peer has closed would raise SIGPIPE and could end
    // the process.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Puts the length in front as four big-endian bytes: a 5-byte body becomes 00 00 00 05 and the
// body.
std::string Frame(const std::string& body) {
  std::string out;
  wire::PutUint32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

}  // namespace

std::string AgentReply(const SimpleKeychain& keys, const std::string& request) {
  wire::Reader r(request);
  uint8_t type = 0;
  r.Byte(type);
  // Failure is the default answer. An unknown type, a malformed request, a key not in the ring and
  // a failed signature all leave it in place.
  std::string reply(1, static_cast<char>(kFailure));
  if (type == kRequestIdentities) {
    std::string list;
    uint32_t count = 0;
    for (int i = 0;; ++i) {
      auto [key, err] = keys.Key(i);
      // An error or a null key marks the end of the ring. The count precedes the keys in the
      // reply, so the list is built separately first.
      if (err || !key) break;
      wire::PutString(list, key->Marshal());
      wire::PutString(list, "");
      ++count;
    }
    reply = std::string(1, static_cast<char>(kIdentitiesAnswer));
    wire::PutUint32(reply, count);
    reply += list;
  } else if (type == kSignRequest) {
    std::string blob, data;
    uint32_t flags = 0;
    if (r.String(blob) && r.String(data) && r.Uint32(flags)) {
      for (int i = 0;; ++i) {
        auto [key, err] = keys.Key(i);
        if (err || !key) break;
        // The client names a key by its public blob, not by its index.
        if (key->Marshal() != blob) continue;
        // SHA-512 wins when both flags are set (6), and no flag (0) means SHA-1. The format name
        // below must match the hash, as the verifier goes by it.
        SignHash hash = (flags & kRsaSha512)   ? SignHash::kSha512
                        : (flags & kRsaSha256) ? SignHash::kSha256
                                               : SignHash::kSha1;
        const char* format = hash == SignHash::kSha512   ? "rsa-sha2-512"
                             : hash == SignHash::kSha256 ? "rsa-sha2-256"
                                                         : "ssh-rsa";
        auto [sig, serr] = keys.Sign(i, data, hash);
        if (serr) break;
        std::string signature;
        wire::PutString(signature, format);
        wire::PutString(signature, sig);
        reply = std::string(1, static_cast<char>(kSignResponse));
        // Nested strings: format and signature bytes form one blob, which is itself written with a
        // length.
        wire::PutString(reply, signature);
        break;
      }
    }
  }
  return reply;
}

vardex::Result<std::unique_ptr<KeychainAgent>> KeychainAgent::Start(std::shared_ptr<SimpleKeychain> keys) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return {nullptr, vardex::Errorf("socketpair: {}", std::strerror(errno))};
  std::unique_ptr<KeychainAgent> agent(new KeychainAgent());
  agent->keys_ = std::move(keys);
  agent->client_fd_ = fds[0];
  agent->server_fd_ = fds[1];
  // Started last, once the fields Serve reads are set. The raw pointer stays valid because the
  // destructor joins the thread.
  agent->thread_ = base::StartThread([a = agent.get()] { a->Serve(); });
  return {std::move(agent), nullptr};
}

KeychainAgent::~KeychainAgent() {
  ::shutdown(server_fd_, SHUT_RDWR);
  // The shutdown wakes a blocked read, so the join can finish. Closing waits until after it, or
  // the thread might use a reused descriptor number.
  if (thread_.joinable()) thread_.join();
  ::close(server_fd_);
  if (client_fd_ >= 0) ::close(client_fd_);
}

// A second call returns -1.
int KeychainAgent::TakeClientFd() {
  int fd = client_fd_;
  client_fd_ = -1;
  return fd;
}

void KeychainAgent::Serve() {
  for (;;) {
    unsigned char len_bytes[4];
    if (!ReadFull(server_fd_, len_bytes, 4)) return;
    uint32_t len = text::ReadBigEndian32(len_bytes);
    // Checked before the body is allocated, so a bad length cannot demand a huge buffer.
    if (len == 0 || len > kMaxMessage) return;
    std::string body(len, '\0');
    if (!ReadFull(server_fd_, body.data(), len)) return;
    if (!WriteFull(server_fd_, Frame(AgentReply(*keys_, body)))) return;
  }
}

}  // namespace ssh
