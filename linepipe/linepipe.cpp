/*
 * Moves bytes between threads through a bounded buffer and cuts a byte source into delimited
 * pieces on a thread of its own. The pipe's two ends share one Pipe, whose mutex and condition
 * variable make writers wait for room and readers for data. DelimReader starts a thread in Run(),
 * which offers one piece at a time in offered_ and goes on when the consumer has taken it or the
 * stream is being destroyed.
 */
#include "linepipe/linepipe.h"

#include <algorithm>

#include "base/thread.h"

namespace linepipe {
namespace {

// Shares ownership of the pipe, so the pipe lives as long as either of its ends.
class PipeWriter : public vardex::ByteSink {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  vardex::Error Write(const void* data, size_t size) override { return pipe_->Write(data, size); }
  vardex::Error Close() override {
    pipe_->CloseWrite();
    return nullptr;
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

class PipeReader : public vardex::ByteSource {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  vardex::Result<size_t> Read(void* data, size_t size) override { return pipe_->Read(data, size); }

 private:
  std::shared_ptr<Pipe> pipe_;
};

}  // namespace

std::shared_ptr<vardex::ByteSink> Pipe::Writer() { return std::make_shared<PipeWriter>(shared_from_this()); }
std::shared_ptr<vardex::ByteSource> Pipe::Reader() { return std::make_shared<PipeReader>(shared_from_this()); }

// Stores as much as fits and waits for room for the rest: with a capacity of 16, a write of 20
// bytes into an empty pipe stores 16, then 4 after a read. If the pipe closes in between, the
// error comes back although the first part was stored.
vardex::Error Pipe::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  base::MutexLock lock(mu_);
  while (size > 0) {
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || buf_.size() < capacity_; });
    if (closed_) return vardex::MakeError("io: read/write on closed pipe");
    size_t n = std::min(size, capacity_ - buf_.size());
    buf_.insert(buf_.end(), p, p + n);
    p += n;
    size -= n;
    cv_.NotifyAll();
  }
  return nullptr;
}

// What was written before the close is still delivered. For a non-zero size, a count of 0
// therefore means closed and drained.
vardex::Result<size_t> Pipe::Read(void* data, size_t size) {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !buf_.empty(); });
  size_t n = std::min(size, buf_.size());
  std::copy_n(buf_.begin(), n, static_cast<char*>(data));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
  cv_.NotifyAll();
  return {n, nullptr};
}

void Pipe::CloseWrite() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

DelimStream::~DelimStream() {
  {
    // The flag changes under the mutex, so the thread cannot miss it between testing its condition
    // and sleeping. The join stays outside this block because the thread needs the same mutex to
    // finish.
    std::lock_guard lock(signal_->mu_);
    abandoned_ = true;
    signal_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> DelimStream::TryTakeLocked() {
  std::optional<std::string> piece;
  // Swapping leaves offered_ empty, which is what the reader thread waits for; moving from the
  // optional would leave it holding a moved-from string.
  piece.swap(offered_);
  if (piece) signal_->cv.notify_all();
  return piece;
}

std::optional<std::string> DelimStream::Next() {
  std::unique_lock lock(signal_->mu_);
  signal_->cv.wait(lock, [&] { return offered_.has_value() || ended_; });
  return TryTakeLocked();
}

void DelimStream::Run(std::shared_ptr<vardex::ByteSource> source, char delim) {
  std::string pending;
  char buf[32 * 1024];
  auto hand_off = [&](std::string piece) {
    std::unique_lock lock(signal_->mu_);
    offered_ = std::move(piece);
    // The signal may serve several streams and waiters, so waking just one could wake the wrong
    // one.
    signal_->cv.notify_all();
    signal_->cv.wait(lock, [&] { return !offered_.has_value() || abandoned_; });
  };
  while (true) {
    auto [n, err] = source->Read(buf, sizeof buf);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      // Counts the carried bytes plus those of this buffer. With two full reads of 32 KiB and no
      // delimiter, the last byte of the second makes 32768 + 32768 = kMaxPiece and cuts there.
      if (buf[i] == delim || pending.size() + (i + 1 - start) == kMaxPiece) {
        pending.append(buf + start, i + 1 - start);
        hand_off(std::move(pending));
        pending.clear();
        start = i + 1;
      }
    }
    pending.append(buf + start, n - start);
    // Tested after the bytes are used, so data that arrives together with an error is not lost.
    if (err || n == 0) break;
  }
  if (!pending.empty()) hand_off(std::move(pending));
  std::lock_guard lock(signal_->mu_);
  ended_ = true;
  signal_->cv.notify_all();
}

std::shared_ptr<DelimStream> DelimReader(std::shared_ptr<vardex::ByteSource> source, char delim,
                                         std::shared_ptr<Signal> signal) {
  auto stream = std::shared_ptr<DelimStream>(new DelimStream());
  // Set before the thread starts, because Run() locks it.
  stream->signal_ = signal ? std::move(signal) : std::make_shared<Signal>();
  // The thread only touches the stream while its owner keeps it: the
  // destructor joins, and the stream is not destroyed before it ends.
  stream->thread_ = base::StartThread([s = stream.get(), source, delim] { s->Run(source, delim); });
  return stream;
}

}  // namespace linepipe
