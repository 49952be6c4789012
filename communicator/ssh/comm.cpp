#include "communicator/ssh/comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "communicator/ssh/agent.h"
#include "text/strings.h"

namespace ssh {
namespace {

// Pieces written to a channel at a time; small enough to keep the
// connection's lock short, large enough for full-speed uploads.
constexpr size_t kWriteChunk = 256 * 1024;
constexpr int kIdleWaitMs = 10;

// One libssh session (connection). libssh is not thread-safe per session:
// every call on it or its channels happens under mu_, and nothing blocks
// under mu_ for longer than one packet exchange; waits for the peer happen
// outside it.
struct Conn {
  base::Mutex mu_;
  ssh_session session = nullptr;

  // Lets any thread process pending packets whatever the state of its
  // own channel (libssh reads nothing for a channel past its EOF).
  ssh_event event = nullptr;

  ~Conn() {
    if (event) {
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    // libssh 0.10 leaves a descriptor it was handed open; close ours unless
    // the number has meanwhile come to stand for something else.
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == ino && st.st_dev == dev) ::close(fd);
  }

  int fd = -1;  // the duplicate given to libssh
  ino_t ino = 0;
  dev_t dev = 0;

  std::string LastError() REQUIRES(mu_) { return ssh_get_error(session); }

  // Processes what has arrived without waiting. False once the connection
  // is gone.
  bool Pump() REQUIRES(mu_) {
    if (!ssh_is_connected(session)) return false;
    if (event && ssh_event_dopoll(event, 0) == SSH_ERROR) return false;
    return ssh_is_connected(session);
  }

  // Waits (without the lock) until the socket may have news or a short
  // time passed; another thread may have read our packets meanwhile.
  void Idle() EXCLUDES(mu_) {
    int fd;
    {
      base::MutexLock lock(mu_);
      fd = ssh_get_fd(session);
    }
    if (fd < 0) {
      ::usleep(kIdleWaitMs * 1000);
      return;
    }
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, kIdleWaitMs);
  }
};

// How a remote command ended.
struct ExitInfo {
  bool has_status = false;
  int status = 0;
  std::string signal;  // set when killed by a signal
};

// One session (SSH channel) on a connection.
class Channel {
 public:
  explicit Channel(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      auto* c = static_cast<Channel*>(self);
      c->exit_status_ = status;
      c->got_status_ = true;
    };
    callbacks_.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int, const char*,
                                                 const char*, void* self) {
      auto* c = static_cast<Channel*>(self);
      c->signal_ = signal ? signal : "";
      c->got_signal_ = true;
    };
    callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<Channel*>(self)->got_close_ = true;
    };
  }
  ~Channel() { Free(); }

  vardex::Error Open() {
    base::MutexLock lock(conn_->mu_);
    ch_ = ssh_channel_new(conn_->session);
    if (!ch_) return vardex::Errorf("ssh: cannot open session: {}", conn_->LastError());
    ssh_set_channel_callbacks(ch_, &callbacks_);
    if (ssh_channel_open_session(ch_) != SSH_OK)
      return vardex::Errorf("ssh: cannot open session: {}", conn_->LastError());
    return nullptr;
  }

  vardex::Error RequestPty() {
    base::MutexLock lock(conn_->mu_);
    // 40 columns, 80 rows, as the builders always asked for.
    if (ssh_channel_request_pty_size(ch_, "xterm", 40, 80) != SSH_OK)
      return vardex::Errorf("ssh: pty request failed: {}", conn_->LastError());
    return nullptr;
  }

  vardex::Error Exec(const std::string& command) {
    base::MutexLock lock(conn_->mu_);
    if (ssh_channel_request_exec(ch_, command.c_str()) != SSH_OK)
      return vardex::Errorf("ssh: command failed to start: {}", conn_->LastError());
    return nullptr;
  }

  // Writes everything, never more than the peer's window, so the lock is
  // never held while waiting for the window to open.
  vardex::Error WriteAll(const char* data, size_t size) {
    while (size > 0) {
      int written = 0;
      {
        base::MutexLock lock(conn_->mu_);
        if (!ch_ || freed_) return vardex::MakeError("ssh: session closed");
        uint32_t window = ssh_channel_window_size(ch_);
        if (window == 0) {
          // libssh handles incoming packets (the window adjustment) only
          // once the channel's buffered output has been taken.
          if (!Stash() || ssh_channel_is_closed(ch_))
            return vardex::Errorf("ssh: write failed: {}", conn_->LastError());
          window = ssh_channel_window_size(ch_);
        }
        if (window > 0) {
          size_t n = std::min<size_t>({size, window, kWriteChunk});
          written = ssh_channel_write(ch_, data, static_cast<uint32_t>(n));
          if (written < 0) return vardex::Errorf("ssh: write failed: {}", conn_->LastError());
        }
      }
      if (written == 0) {
        conn_->Idle();
        continue;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return nullptr;
  }

  // Moves buffered output aside so that libssh goes on reading packets;
  // Drain delivers it first. False when the connection failed.
  bool Stash() REQUIRES(conn_->mu_) {
    char buf[16 * 1024];
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(ch_, buf, sizeof(buf), is_stderr);
        if (n == SSH_ERROR) return false;
        if (n <= 0) break;
        (is_stderr ? stash_err_ : stash_out_).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  void SendEof() {
    base::MutexLock lock(conn_->mu_);
    if (ch_ && !freed_ && !ssh_channel_is_closed(ch_)) ssh_channel_send_eof(ch_);
  }

  // Hands every output byte to the callbacks until the remote side ends,
  // then waits for its exit status.
  template <typename Out, typename Err>
  ExitInfo Drain(Out&& out, Err&& err) {
    std::string buf(64 * 1024, '\0');
    bool lost = false;
    for (;;) {
      int n_out = 0, n_err = 0;
      bool eof = false;
      std::string stashed_out, stashed_err;
      {
        base::MutexLock lock(conn_->mu_);
        stashed_out.swap(stash_out_);
        stashed_err.swap(stash_err_);
        if (stashed_out.empty() && stashed_err.empty()) {
          n_out = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<uint32_t>(buf.size()), 0);
          if (n_out <= 0 && n_out != SSH_ERROR)
            n_err = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<uint32_t>(buf.size()), 1);
          eof = ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_);
        }
      }
      // Outside the lock: a sink may be slow (an RPC stream).
      if (!stashed_out.empty()) out(stashed_out.data(), stashed_out.size());
      if (!stashed_err.empty()) err(stashed_err.data(), stashed_err.size());
      if (!stashed_out.empty() || !stashed_err.empty()) continue;
      if (n_out > 0) out(buf.data(), static_cast<size_t>(n_out));
      if (n_err > 0) err(buf.data(), static_cast<size_t>(n_err));
      if ((n_out < 0 && n_out != SSH_EOF) || (n_err < 0 && n_err != SSH_EOF)) {
        lost = true;
        break;
      }
      if (n_out > 0 || n_err > 0) continue;
      if (eof) break;
      conn_->Idle();
    }
    // The exit status may come after the end of the output.
    while (!lost && !got_status_ && !got_signal_ && !got_close_) {
      {
        base::MutexLock lock(conn_->mu_);
        if (!conn_->Pump()) break;
        if (got_status_ || got_signal_ || got_close_) break;
      }
      conn_->Idle();
    }
    ExitInfo info;
    info.has_status = got_status_;
    info.status = exit_status_;
    if (got_signal_) info.signal = signal_;
    return info;
  }

  void Free() {
    base::MutexLock lock(conn_->mu_);
    if (!ch_ || freed_) return;
    freed_ = true;
    ssh_remove_channel_callbacks(ch_, &callbacks_);
    if (ssh_channel_is_open(ch_)) ssh_channel_close(ch_);
    ssh_channel_free(ch_);
    ch_ = nullptr;
  }

 private:
  std::shared_ptr<Conn> conn_;
  ssh_channel ch_ GUARDED_BY(conn_->mu_) = nullptr;
  bool freed_ GUARDED_BY(conn_->mu_) = false;
  std::string stash_out_ GUARDED_BY(conn_->mu_), stash_err_ GUARDED_BY(conn_->mu_);
  struct ssh_channel_callbacks_struct callbacks_ {};
  // Written by libssh's callbacks, which run under conn_->mu_ on whichever
  // thread processes the packet.
  std::atomic<bool> got_status_{false}, got_signal_{false}, got_close_{false};
  std::atomic<int> exit_status_{0};
  std::string signal_;
};

// The remote shell reads the scp command line: a directory with anything
// but plain path characters goes in single quotes, so it stays one word
// and cannot add commands. Plain paths (also "~/dir") are left as they are.
std::string ShellWord(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word)
    plain =
        plain && c != '\0' && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_@%+=:,./~-", c) != nullptr);
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Pieces read from an upload's source at a time.
constexpr size_t kUploadBuffer = 256 * 1024;
// A source of unknown length is held in memory up to this size, since the
// record needs the length first; past it, it goes to a temporary file.
constexpr size_t kSpillAfter = 4 << 20;

// An upload's content: its length and a source yielding exactly that.
struct Content {
  uint64_t size = 0;
  std::shared_ptr<vardex::ByteSource> source;
};

// A private temporary file (mode 0600, unlinked at once) holding what is
// in memory and the rest of the source, rewound.
vardex::Result<Content> Spill(const std::string& head, vardex::ByteSource& rest) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vardex-upload-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return {Content{}, vardex::Errorf("cannot buffer the upload: {}: {}", tmpl, std::strerror(errno))};
  ::unlink(tmpl.c_str());
  auto file = std::make_shared<vardex::FileSource>(fd);
  auto write_all = [fd](const char* p, size_t n) -> vardex::Error {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return vardex::Errorf("cannot buffer the upload: write: {}", std::strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return nullptr;
  };
  uint64_t size = head.size();
  if (auto err = write_all(head.data(), head.size())) return {Content{}, err};
  std::string buf(kUploadBuffer, '\0');
  for (;;) {
    auto [n, err] = rest.Read(buf.data(), buf.size());
    if (err) return {Content{}, err};
    if (n == 0) break;
    if (auto werr = write_all(buf.data(), n)) return {Content{}, werr};
    size += n;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return {Content{}, vardex::Errorf("cannot buffer the upload: seek: {}", std::strerror(errno))};
  return {Content{size, file}, nullptr};
}

// The length comes first in the record: a source that knows it streams as
// it is; another is read into memory, or past a few MiB into a file.
vardex::Result<Content> Measure(std::shared_ptr<vardex::ByteSource> source) {
  // The line the log has always shown here, whichever way the length is had.
  base::LogLine("Copying input data into in-memory buffer so we can get the length");
  if (!source) return {Content{0, std::make_shared<vardex::StringSource>("")}, nullptr};
  if (auto size = source->Size()) return {Content{*size, std::move(source)}, nullptr};
  std::string head;
  std::string buf(kUploadBuffer, '\0');
  for (;;) {
    auto [n, err] = source->Read(buf.data(), buf.size());
    if (err) return {Content{}, err};
    if (n == 0) break;
    head.append(buf.data(), n);
    if (head.size() > kSpillAfter) {
      base::Logf("Input is larger than {} MiB: copying it into a temporary file instead", kSpillAfter >> 20);
      return Spill(head, *source);
    }
  }
  uint64_t size = head.size();
  return {Content{size, std::make_shared<vardex::StringSource>(std::move(head))}, nullptr};
}

// Writes exactly size bytes of the source and checks that it ends there.
// False (and no error) when the channel failed: the remote scp tells why.
vardex::Result<bool> Stream(Channel& channel, vardex::ByteSource& source, uint64_t size) {
  std::string buf(kUploadBuffer, '\0');
  uint64_t left = size;
  while (left > 0) {
    auto [n, err] = source.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (err) return {false, err};
    if (n == 0) return {false, vardex::Errorf("upload source ended after {} of {} bytes", size - left, size)};
    if (channel.WriteAll(buf.data(), n)) return {false, nullptr};
    left -= n;
  }
  auto [extra, err] = source.Read(buf.data(), 1);
  if (err) return {false, err};
  if (extra > 0) return {false, vardex::Errorf("upload source is longer than its {} bytes", size)};
  return {true, nullptr};
}

// A command that ends without an exit status (connection lost, killed by
// a signal) must never look like success.
constexpr int64_t kNoExitStatus = -1;

class comm : public vardex::Communicator {
 public:
  explicit comm(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  vardex::Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override {
    return vardex::MakeError("not implemented yet");
  }

  vardex::Error Start(std::shared_ptr<vardex::RemoteCmd> cmd) override {
    auto channel = std::make_shared<Channel>(conn_);
    if (auto err = channel->Open()) return err;
    if (auto err = channel->RequestPty()) return err;
    base::Logf("starting remote command: {}", cmd->MaskedCommand.empty() ? cmd->Command : cmd->MaskedCommand);
    if (auto err = channel->Exec(cmd->Command + "\n")) return err;

    if (cmd->Stdin) {
      base::StartDetached([channel, cmd] {
        std::string buf(64 * 1024, '\0');
        for (;;) {
          auto [n, err] = cmd->Stdin->Read(buf.data(), buf.size());
          if (err || n == 0) break;
          if (channel->WriteAll(buf.data(), n)) return;
        }
        channel->SendEof();
      });
    } else {
      channel->SendEof();
    }

    base::StartDetached([channel, cmd] {
      bool out_ok = true, err_ok = true;
      ExitInfo info = channel->Drain(
          [&](const char* p, size_t n) {
            if (cmd->Stdout && out_ok) out_ok = cmd->Stdout->Write(p, n) == nullptr;
          },
          [&](const char* p, size_t n) {
            if (cmd->Stderr && err_ok) err_ok = cmd->Stderr->Write(p, n) == nullptr;
          });
      if (cmd->Stdout) cmd->Stdout->Close();
      if (cmd->Stderr) cmd->Stderr->Close();
      channel->Free();
      int64_t status = info.has_status ? info.status : kNoExitStatus;
      if (!info.has_status)
        base::Logf("remote command ended without an exit status{}",
                   info.signal.empty() ? std::string() : " (signal " + info.signal + ")");
      cmd->SetExited(status);
    });
    return nullptr;
  }

  vardex::Error Upload(const std::string& path, std::shared_ptr<vardex::ByteSource> source) override {
    // A line feed would end the record's header line and start another.
    if (path.find('\n') != std::string::npos)
      return vardex::Errorf("remote path must not contain a line feed: {}", text::Quote(path));
    base::LogLine("Opening new SSH session");
    Channel channel(conn_);
    if (auto err = channel.Open()) return err;

    auto [dir, name] = SplitRemotePath(path);
    base::LogLine("Starting remote scp process in sink mode");
    if (auto err = channel.Exec("scp -vt " + ShellWord(dir))) return err;

    auto [content, cerr] = Measure(std::move(source));
    if (cerr) return cerr;

    base::LogLine("Beginning file upload...");
    // Write errors show up as the remote scp's failure; a source that does
    // not yield its length ends the upload without the closing zero byte, so
    // the sink never takes a short or long file for a whole one.
    std::string header = ScpHeader(name, content.size);
    if (!channel.WriteAll(header.data(), header.size())) {
      auto [sent, serr] = Stream(channel, *content.source, content.size);
      if (serr) {
        channel.SendEof();
        return serr;
      }
      if (sent) channel.WriteAll("\0", 1);
    }

    base::LogLine("Upload complete, closing stdin pipe");
    channel.SendEof();

    base::LogLine("Waiting for SSH session to complete");
    std::string out, err;
    ExitInfo info = channel.Drain([&](const char* p, size_t n) { out.append(p, n); },
                                  [&](const char* p, size_t n) { err.append(p, n); });
    channel.Free();
    if (info.has_status && info.status != 0) {
      base::Logf("non-zero exit status: {}", info.status);
      return vardex::Errorf("Process exited with status {}", info.status);
    }
    if (!info.has_status) {
      if (!info.signal.empty()) return vardex::Errorf("scp was killed by signal {}", info.signal);
      return vardex::MakeError("scp exited without exit status or exit signal");
    }
    std::string bytes = "[]byte{";
    for (size_t i = 0; i < out.size(); ++i)
      bytes += fmt::format("{}0x{:x}", i ? ", " : "", static_cast<unsigned char>(out[i]));
    bytes += "}";
    base::Logf("scp stdout (length {}): {}", out.size(), bytes);
    base::Logf("scp stderr (length {}): {}", err.size(), err);
    return nullptr;
  }

 private:
  std::shared_ptr<Conn> conn_;
};

std::string PeerHost(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text));
  return text[0] ? text : "unknown";
}

void LogHostKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return;
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp) {
      base::Logf("SSH host key: {} {}", ssh_key_type_to_char(ssh_key_type(key)), fp);
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
}

// Returns success once one method logged in.
vardex::Error Authenticate(Conn& conn, const ClientConfig& config) REQUIRES(conn.mu_) {
  ssh_session s = conn.session;
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return nullptr;
  if (rc == SSH_AUTH_ERROR) return vardex::Errorf("ssh: handshake failed: {}", conn.LastError());
  std::vector<std::string> tried{"none"};
  for (const auto& method : config.Auth) {
    if (const auto* password = std::get_if<Password>(&method)) {
      tried.push_back("password");
      auto [secret, err] = password->Answer(config.User);
      if (err) return err;
      rc = ssh_userauth_password(s, nullptr, secret.c_str());
    } else {
      tried.push_back("publickey");
      auto [agent, err] = KeychainAgent::Start(std::get<std::shared_ptr<SimpleKeychain>>(method));
      if (err) return err;
      int fd = agent->TakeClientFd();
      if (ssh_set_agent_socket(s, fd) != SSH_OK) {
        ::close(fd);
        return vardex::Errorf("ssh: cannot use the key ring: {}", conn.LastError());
      }
      rc = ssh_userauth_agent(s, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return nullptr;
    if (rc == SSH_AUTH_ERROR) return vardex::Errorf("ssh: handshake failed: {}", conn.LastError());
  }
  std::string list;
  for (const auto& t : tried) list += (list.empty() ? "" : " ") + t;
  return vardex::Errorf(
      "ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}], no supported methods remain", list);
}

}  // namespace

std::pair<std::string, std::string> SplitRemotePath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir_part = slash == std::string::npos ? "." : path.substr(0, slash);
  // The file name: what follows the last "/" once trailing ones are gone.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t name_slash = trimmed.rfind('/');
  std::string name = name_slash == std::string::npos ? trimmed : trimmed.substr(name_slash + 1);

  if (slash == 0) return {"/", name};
  if (slash == std::string::npos) return {".", name};
  // Clean the directory: fold "//", drop ".", resolve "..".
  bool rooted = !dir_part.empty() && dir_part[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= dir_part.size()) {
    size_t next = dir_part.find('/', pos);
    if (next == std::string::npos) next = dir_part.size();
    std::string elem = dir_part.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(elem);
  }
  std::string dir = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) dir += (i ? "/" : "") + parts[i];
  if (dir.empty()) dir = ".";
  return {dir, name};
}

std::string ScpHeader(const std::string& name, uint64_t size) { return fmt::format("C0644 {} {}\n", size, name); }

vardex::Result<std::shared_ptr<vardex::Communicator>> New(const base::Socket& socket, const ClientConfig& config) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });

  auto conn = std::make_shared<Conn>();
  // Nobody else has the connection yet; held like every call on a session.
  base::MutexLock lock(conn->mu_);
  conn->session = ssh_new();
  if (!conn->session) return {nullptr, vardex::MakeError("ssh: cannot create a session")};
  // libssh works on a duplicate, so the caller's socket stays its own.
  int fd = ::fcntl(socket.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {nullptr, vardex::Errorf("ssh: dup: {}", std::strerror(errno))};
  conn->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    conn->ino = st.st_ino;
    conn->dev = st.st_dev;
  }
  bool no = false;
  std::string host = PeerHost(fd);
  ssh_options_set(conn->session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(conn->session, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(conn->session, SSH_OPTIONS_USER, config.User.c_str());
  ssh_options_set(conn->session, SSH_OPTIONS_FD, &fd);

  if (ssh_connect(conn->session) != SSH_OK)
    return {nullptr, vardex::Errorf("ssh: handshake failed: {}", conn->LastError())};
  LogHostKey(conn->session);
  if (auto err = Authenticate(*conn, config)) return {nullptr, err};
  conn->event = ssh_event_new();
  if (!conn->event || ssh_event_add_session(conn->event, conn->session) != SSH_OK)
    return {nullptr, vardex::MakeError("ssh: cannot watch the connection")};
  return {std::make_shared<comm>(conn), nullptr};
}

}  // namespace ssh
