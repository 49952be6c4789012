/*
 * Fetches a URL to a local path and verifies its digest. DownloadClient::Get first tries the file
 * already at the target, then a file URL in place, and only then a downloader, whose HTTP body
 * passes through ProgressSink into FileSink. FileSink hands full buffers to a writer thread and,
 * when a digest is wanted, to a hashing thread. The config's one Digest serves every one of these
 * paths, so each resets it before feeding and two must not run at once. Cancel and PercentProgress
 * reach the running downloader through a pointer guarded by mu_.
 */
#include "builder/common/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "httpc/request.h"
#include "text/hex.h"
#include "text/strings.h"

namespace common {

// Reset runs here so that a new digest can be fed without a separate call.
Digest::Digest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { Reset(); }

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

std::shared_ptr<Digest> Digest::New(const std::string& name) {
  const EVP_MD* md = nullptr;
  // Names match exactly and in lower case: "md5" finds a digest, "MD5" gives null.
  if (name == "md5") md = EVP_md5();
  if (name == "sha1") md = EVP_sha1();
  if (name == "sha256") md = EVP_sha256();
  if (name == "sha512") md = EVP_sha512();
  if (!md) return nullptr;
  return std::shared_ptr<Digest>(new Digest(md));
}

void Digest::Reset() { EVP_DigestInit_ex(ctx_, md_, nullptr); }

void Digest::Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Digest::Sum() const {
  // Finalising ends a context, so it is done on a copy; ctx_ can take more data afterwards, and a
  // second Sum gives the same bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {

constexpr size_t kPiece = 4096;

// Writes into a file (closed by its owner) and feeds a digest, so a fresh
// download is read only once. The transfer thread only fills buffers; one worker writes them to
// the file and another hashes them, so neither slows the transfer down.
class FileSink : public vardex::ByteSink {
 public:
  FileSink(int fd, std::shared_ptr<Digest> digest) : fd_(fd), digest_(std::move(digest)) {
    // Each buffer gets its full 1 MiB up front, so appending up to kBuffer does not reallocate.
    // The threads start last, when the pool and the free list they use are ready.
    for (auto& b : pool_) b.data.reserve(kBuffer);
    for (auto& b : pool_) free_.push_back(&b);
    writer_ = base::StartThread([this] { Work(0); });
    if (digest_) hasher_ = base::StartThread([this] { Work(1); });
  }
  // The workers must be joined before the members they use go away, and destroying a std::thread
  // that is still joinable ends the process.
  ~FileSink() override { Close(); }

  vardex::Error Write(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // Blocks while all eight buffers are with the workers. This caps the pool at 8 MiB and holds
      // the transfer to the pace of the slower worker.
      if (!current_ && !(current_ = TakeFree())) return WriteError();
      // Input is split where a buffer fills up. With pieces of 4096 bytes, 256 of them make
      // exactly one buffer of 1048576 bytes.
      size_t n = std::min(size, kBuffer - current_->data.size());
      current_->data.append(p, n);
      p += n;
      size -= n;
      if (current_->data.size() == kBuffer) Submit();
    }
    // The file is written on another thread, so a write error shows up in a later Write or in
    // Close, not necessarily in the call that brought the bytes.
    return WriteError();
  }

  vardex::Error Close() override {
    // A second call, such as the destructor's after an explicit Close, only returns the stored
    // error.
    if (closed_) return WriteError();
    closed_ = true;
    // The last buffer is often partly filled. It must be queued before done_ is set, because a
    // worker leaves once done_ is true and its queue is empty.
    if (current_) Submit();
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    writer_.join();
    if (hasher_.joinable()) hasher_.join();
    return WriteError();
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  static constexpr size_t kBuffers = 8;

  struct Buffer {
    std::string data;
    int pending = 0;  // workers still to handle it
  };

  Buffer* TakeFree() {
    std::unique_lock<std::mutex> lock(mu_);
    // A write error also ends the wait, and null then stops the transfer even when a buffer is
    // free.
    cv_.wait(lock, [&] { return !free_.empty() || err_; });
    if (err_) return nullptr;
    Buffer* b = free_.front();
    free_.pop_front();
    b->data.clear();
    return b;
  }

  void Submit() {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock before either worker can see the buffer. Both read the same bytes, and
    // the one that finishes second returns the buffer to free_.
    current_->pending = digest_ ? 2 : 1;
    queue_[0].push_back(current_);
    if (digest_) queue_[1].push_back(current_);
    current_ = nullptr;
    cv_.notify_all();
  }

  // Worker 0 writes, worker 1 hashes; each takes the buffers in order.
  void Work(int which) {
    for (;;) {
      Buffer* b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_[which].empty() || done_; });
        // An empty queue here means done_ is set, so everything queued before Close has been
        // handled.
        if (queue_[which].empty()) return;
        b = queue_[which].front();
        queue_[which].pop_front();
      }
      if (which == 0) {
        // After a write error the writer still drains its queue without touching the file, so
        // buffers are given back and Close can join it.
        if (!HasError()) WriteFd(b->data.data(), b->data.size());
      } else {
        // Runs outside the lock, as only this worker feeds the digest while the sink is open. The
        // sum is complete once Close has joined it.
        digest_->Update(b->data.data(), b->data.size());
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (--b->pending == 0) free_.push_back(b);
      cv_.notify_all();
    }
  }

  void WriteFd(const char* p, size_t size) {
    while (size > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SetError(vardex::Errorf("write: {}", std::strerror(errno)));
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  void SetError(vardex::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    // The first error is kept, so a later one cannot replace the cause.
    if (!err_) err_ = std::move(err);
    cv_.notify_all();
  }
  bool HasError() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_ != nullptr;
  }
  vardex::Error WriteError() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  int fd_;
  std::shared_ptr<Digest> digest_;
  std::array<Buffer, kBuffers> pool_;
  Buffer* current_ = nullptr;  // being filled by the transfer thread
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Buffer*> free_;
  std::deque<Buffer*> queue_[2];
  bool done_ = false;
  vardex::Error err_;
  std::thread writer_, hasher_;
};

// Feeds the final answer's body to the sink in pieces of at most 4096
// bytes, counting progress; an answer that is not 2xx stops at its first
// byte.
class ProgressSink : public httpc::BodySink {
 public:
  ProgressSink(vardex::ByteSink& dst, std::atomic<uint64_t>& progress, std::atomic<uint64_t>& total)
      : dst_(dst), progress_(progress), total_(total) {}

  vardex::Error Begin(long status, std::string_view reason, int64_t content_length) override {
    // The reason is the site's text: escaped, it cannot colour or add a line.
    if (status < 200 || status > 299) return vardex::Errorf("HTTP status {} {}", status, text::EscapeControls(reason));
    // A length of zero or below is stored as 0, which PercentProgress treats as unknown.
    total_.store(content_length > 0 ? static_cast<uint64_t>(content_length) : 0);
    return nullptr;
  }

  vardex::Error Write(const char* data, size_t n) override {
    // For example, 10000 bytes go on as 4096, 4096 and 1808, and the progress moves with each
    // piece.
    for (size_t off = 0; off < n; off += kPiece) {
      size_t piece = std::min(kPiece, n - off);
      progress_.fetch_add(piece);
      if (auto err = dst_.Write(data + off, piece)) return err;
    }
    return nullptr;
  }

 private:
  vardex::ByteSink& dst_;
  std::atomic<uint64_t>& progress_;
  std::atomic<uint64_t>& total_;
};

struct ParsedUrl {
  std::string scheme, path;
};

vardex::Result<ParsedUrl> ParseUrl(const std::string& url) {
  httpc::UrlParts parts;
  ParsedUrl out;
  if (std::string err = httpc::ParseUrl(url, &parts); !err.empty())
    return {out, vardex::Errorf("parse {}: {}", url, err)};
  out.scheme = std::move(parts.scheme);
  // The downloader table is searched by exact key, so "HTTPS" has to become "https". The unsigned
  // char parameter matters because tolower is undefined for negative values other than EOF.
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.path = std::move(parts.path);
  return {out, nullptr};
}

}  // namespace

HTTPDownloader::HTTPDownloader(std::string ca_file) : ca_file_(std::move(ca_file)) {
  if (ca_file_.empty()) ca_file_ = httpc::CAFileFromEnvironment();
}

vardex::Error HTTPDownloader::Download(vardex::ByteSink& dst, const std::string& url) {
  // One downloader may serve several downloads, so the counts of the previous one are cleared
  // first.
  progress_ = 0;
  total_ = 0;
  httpc::Options options;
  options.ca_file = ca_file_;
  options.protocols = "http,https";
  options.follow_redirects = true;
  options.http_1_1 = true;
  options.buffer_size = 256L * 1024;
  ProgressSink sink(dst, progress_, total_);
  httpc::Answer answer = httpc::Get(url, options, &cancel_, &sink);
  switch (answer.outcome) {
    case httpc::Outcome::kComplete:
      break;
    case httpc::Outcome::kNoHandle:
      return vardex::MakeError("cannot start an HTTP client");
    case httpc::Outcome::kCancelled:
      return vardex::MakeError("download cancelled");
    case httpc::Outcome::kStopped:
      return answer.sink_error;
    default:
      return vardex::Errorf("GET {}: {}", url, answer.error);
  }
  // An empty body never reached the sink.
  if (answer.status < 200 || answer.status > 299)
    return vardex::Errorf("HTTP status {} {}", answer.status, text::EscapeControls(answer.reason));
  return nullptr;
}

DownloadClient::DownloadClient(std::shared_ptr<DownloadConfig> config) : config_(std::move(config)) {
  // config_ is shared with the caller, so the default table becomes visible in the caller's object
  // as well. A table that is already set, even an empty one, is kept.
  if (!config_->DownloaderMap) {
    auto http = std::make_shared<HTTPDownloader>(config_->CAFile);
    config_->DownloaderMap = common::DownloaderMap{{"http", http}, {"https", http}};
  }
}

// Reads Checksum without testing it, so callers must know it is set. The sum is compared as raw
// bytes; hex is used only in the message.
vardex::Error DownloadClient::CompareSum(const std::string& sum) {
  if (sum == *config_->Checksum) return nullptr;
  return vardex::Errorf("checksums didn't match expected: {}", text::HexEncode(*config_->Checksum));
}

vardex::Result<std::string> DownloadClient::Get() {
  // An error here, such as a target that does not exist or no checksum configured, only means
  // there is nothing to reuse, and Get goes on.
  auto [hit, hit_err] = VerifyChecksum(config_->TargetPath);
  if (!hit_err && hit) return {config_->TargetPath, nullptr};

  auto [url, perr] = ParseUrl(config_->Url);
  if (perr) return {"", perr};

  if (url.scheme == "file" && !config_->CopyFile) {
    std::string final_path = url.path;
    // Without a Hash the local file is accepted unverified; with a Hash but no Checksum,
    // VerifyChecksum returns an error.
    if (config_->Hash) {
      auto [match, err] = VerifyChecksum(final_path);
      if (err) return {final_path, err};
      if (!match) return {final_path, CompareSum("")};
    }
    return {final_path, nullptr};
  }

  std::string final_path = config_->TargetPath;
  std::shared_ptr<Downloader> downloader;
  auto it = config_->DownloaderMap->find(url.scheme);
  if (it != config_->DownloaderMap->end()) downloader = it->second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    downloader_ = downloader;
    // A Cancel that came before a downloader was chosen has only left its flag, so it is passed on
    // here. Both sides hold mu_, so whichever comes second sees what the first did.
    if (downloader && cancelled_) downloader->Cancel();
  }
  if (!downloader) return {"", vardex::Errorf("No downloader for scheme: {}", url.scheme)};

  // The target may be a cache entry that others read, in a directory that
  // is not ours alone: the download goes to a new file beside it, which
  // replaces the target only once it is whole and verified. A failure
  // removes the new file and leaves the target as it was.
  auto [file, open_err] = base::AtomicFile::Create(final_path, 0644);
  if (open_err) return {"", open_err};
  // Hashed on the way in, so a fresh download is read only once.
  bool hashed = config_->Hash && config_->Checksum;
  if (hashed) config_->Hash->Reset();
  {
    FileSink sink(file->Fd(), hashed ? config_->Hash : nullptr);
    vardex::Error err = downloader->Download(sink, config_->Url);
    // Close must come before the sum is read and the file is committed: it queues the last buffer
    // and joins both workers. The transfer's own error takes precedence over the one from Close.
    vardex::Error close_err = sink.Close();
    if (!err) err = close_err;
    if (err) return {"", err};
  }
  if (config_->Hash) {
    if (!config_->Checksum) return {final_path, vardex::MakeError("Checksum or Hash isn't set on download.")};
    if (auto err = CompareSum(config_->Hash->Sum())) return {final_path, err};
  }
  if (auto err = file->Commit()) return {final_path, err};
  return {final_path, nullptr};
}

unsigned DownloadClient::PercentProgress() {
  std::shared_ptr<Downloader> downloader;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pointer is copied so that the downloader is queried without holding mu_, and it stays
    // alive meanwhile.
    downloader = downloader_;
  }
  if (!downloader) return 0;
  uint64_t total = downloader->Total();
  uint64_t progress = downloader->Progress();
  if (total == 0) return 0;
  if (progress >= total) return 100;
  // The cast truncates: 2 of 3 bytes gives 66.
  return static_cast<unsigned>(static_cast<double>(progress) / static_cast<double>(total) * 100.0);
}

vardex::Result<bool> DownloadClient::VerifyChecksum(const std::string& path) {
  if (!config_->Checksum || !config_->Hash)
    return {false, vardex::MakeError("Checksum or Hash isn't set on download.")};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, vardex::Errorf("open {}: {}", path, std::strerror(errno))};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // This is the same Hash object a download feeds, so leftovers are dropped first, and this must
  // not run while a download is hashing.
  config_->Hash->Reset();
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the feeding unreported
    config_->Hash->Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {config_->Hash->Sum() == *config_->Checksum, nullptr};
}

void DownloadClient::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  // The flag is not cleared again, so a cancelled client also cancels the downloader of each later
  // Get. A target that already verifies is still returned.
  cancelled_ = true;
  if (downloader_) downloader_->Cancel();
}

}  // namespace common
