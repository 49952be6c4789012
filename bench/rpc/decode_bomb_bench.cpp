// Memory of a plugin sent decode bombs: starts a plugin program (by default
// shell-provisioner beside this one) as the host would, pipelines frames
// whose bodies are CBOR lists of one-byte nulls (16 MiB each by default),
// then reports what came back, how the plugin ended (a plugin whose host
// connection closes exits on its own; a signal means it was killed) and its
// peak resident memory, which the system keeps for a reaped child.
// Usage: vardex-decode-bomb-bench [frames] [MiB per frame] [plugin program]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/socket.h"
#include "text/big_endian.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/wire.h"

namespace {

namespace rpc = vardex::rpc;

std::string Field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return " (gone)";
}

// One line of the child's output, waiting at most ten seconds.
std::string ReadLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 4;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
  std::string self = argv[0];
  std::string plugin = argc > 3 ? argv[3] : self.substr(0, self.rfind('/') + 1) + "shell-provisioner";

  std::string token = vardex::plugin::NewSessionToken();
  base::ProcessSpec launch;
  launch.path = plugin;
  launch.env = std::vector<std::string>{
      std::string(vardex::plugin::kEnvMagicCookie) + "=" + vardex::plugin::kMagicCookieValue,
      std::string(vardex::plugin::kEnvMinPort) + "=41000", std::string(vardex::plugin::kEnvMaxPort) + "=41999",
      std::string(vardex::plugin::kEnvSessionToken) + "=" + token};
  auto [child, serr] = base::Process::Start(launch, {.pipe_stdout = true, .pipe_stderr = false});
  if (serr) {
    std::fprintf(stderr, "start %s: %s\n", plugin.c_str(), serr->Error().c_str());
    return 1;
  }
  std::string address = ReadLine(child->StdoutFd());
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "no address line from %s\n", plugin.c_str());
    return 1;
  }
  auto [conn, derr] = base::Socket::Dial("127.0.0.1", static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (derr || conn.SendAll(token.data(), token.size())) {
    std::fprintf(stderr, "dial %s failed\n", address.c_str());
    return 1;
  }
  std::printf("plugin %s (pid %d) at %s, resident before: %s\n", plugin.c_str(), child->Pid(), address.c_str(),
              Field(child->Pid(), "VmRSS").c_str());

  // Header, then the list of nulls.
  uint32_t items = static_cast<uint32_t>(mib << 20) - 5;
  std::string body = {static_cast<char>(0x9a)};
  text::AppendBigEndian32(body, items);
  body.append(items, static_cast<char>(0xf6));
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (int i = 0; i < frames; ++i) {
    std::string frame = rpc::EncodeBareFrame(rpc::FrameKind::kRequest, static_cast<uint64_t>(i + 1), "Provisioner.Prepare");
    frame += body;
    text::WriteBigEndian32(&frame[0], static_cast<uint32_t>(frame.size() - 4));
    if (conn.SendAll(frame.data(), frame.size())) break;  // the plugin closed the connection
    ++sent;
  }
  rpc::FrameReader reader(conn);
  int replies = 0;
  for (rpc::Frame f; replies < frames && !reader.Read(&f); ++replies)
    std::printf("reply to call %llu: %s\n", static_cast<unsigned long long>(f.seq),
                f.kind == rpc::FrameKind::kErrorReply ? f.text.c_str() : "(a value)");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool closed = replies < frames;
  std::printf("%d of %d frames of %zu MiB written, %d replies, connection %s after %.2f s\n", sent, frames, mib,
              replies, closed ? "closed" : "open", seconds);
  std::optional<base::ExitStatus> ended;
  for (int i = 0; i < 30 && !ended; ++i) {
    auto [status, werr] = child->TryWait();
    if (werr) break;
    ended = status;
    if (!ended) ::usleep(100 * 1000);
  }
  if (!ended) {
    std::printf("plugin still running, resident %s; stopped by this program\n", Field(child->Pid(), "VmRSS").c_str());
    (void)child->Kill(SIGKILL);
  }
  auto [status, werr] = child->Wait();
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  bool killed = ended && ended->Signaled();
  if (ended) std::printf("plugin ended on its own: %s\n", ended->String().c_str());
  std::printf("plugin peak resident memory: %ld MiB\n", usage.ru_maxrss / 1024);
  bool alive = !killed;
  return alive ? 0 : 1;
}
