/*
 * Compresses a byte stream on several threads yet writes it in input order. Write fills pending_,
 * Submit queues each full block, a Worker deflates it, and WriteFinished writes finished blocks
 * from the front and folds in their checksums. mu_ guards the queues, the stop flag and each
 * block's done state. The remaining state belongs to the caller, so Write and Close must not run
 * at the same time. Close has to be called to finish the stream.
 */
#include "post-processor/drifter/gzip_writer.h"
#include "base/mutex.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace drifter {

ParallelGzipWriter::ParallelGzipWriter(int fd, int level, unsigned threads) : fd_(fd), level_(level) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
  // started.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Bounds memory use: 8 threads allow 16 blocks in flight, about 2 MiB of input.
  max_in_flight_ = threads * 2;
  pending_.reserve(kBlockSize);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Worker(); });
}

// Only stops the workers and writes nothing, so without Close the stream has no trailer.
ParallelGzipWriter::~ParallelGzipWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  work_cv_.NotifyAll();
  for (auto& t : workers_) t.join();
}

void ParallelGzipWriter::Worker() {
  while (true) {
    std::shared_ptr<Block> block;
    {
      base::MutexLock lock(mu_);
      work_cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping, so blocks already queued are still compressed
      // before a worker leaves.
      if (queue_.empty()) return;
      block = queue_.front();
      queue_.pop_front();
    }
    z_stream zs{};
    // Negative window bits select raw deflate without a wrapper, which lets the blocks' outputs be
    // joined into one stream.
    bool ok = deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ok && !block->dict.empty())
      ok = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(block->dict.data()),
                                static_cast<uInt>(block->dict.size())) == Z_OK;
    if (ok) {
      // Sized for the worst case plus room for the flush marker, so a single deflate call is
      // enough.
      block->output.resize(deflateBound(&zs, block->input.size()) + 16);
      zs.next_in = reinterpret_cast<Bytef*>(block->input.data());
      zs.avail_in = static_cast<uInt>(block->input.size());
      zs.next_out = reinterpret_cast<Bytef*>(block->output.data());
      zs.avail_out = static_cast<uInt>(block->output.size());
      int rc = deflate(&zs, block->last ? Z_FINISH : Z_SYNC_FLUSH);
      // Z_SYNC_FLUSH ends a block on a byte boundary without marking the stream's end, so the next
      // block can follow directly.
      ok = block->last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0);
      block->output.resize(zs.total_out);
    }
    deflateEnd(&zs);
    block->crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(block->input.data()), static_cast<uInt>(block->input.size())));
    // Swapping with an empty string releases the memory at once, while clear would normally keep
    // the capacity.
    std::string().swap(block->input);
    std::string().swap(block->dict);
    {
      base::MutexLock lock(mu_);
      block->failed = !ok;
      // Set under the lock so that the caller, once it sees done, also sees the output and CRC.
      block->done = true;
    }
    done_cv_.NotifyAll();
  }
}

vardex::Error ParallelGzipWriter::WriteOut(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vardex::Errorf("write: {}", ::strerror(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return nullptr;
}

void ParallelGzipWriter::Submit(bool last) {
  auto block = std::make_shared<Block>();
  block->input.swap(pending_);
  pending_.reserve(kBlockSize);
  block->dict = prev_tail_;
  block->last = last;
  // The next block's dictionary: the last 32 KiB of input seen so far.
  if (block->input.size() >= kDictSize) {
    prev_tail_.assign(block->input, block->input.size() - kDictSize, kDictSize);
  } else {
    prev_tail_ += block->input;
    if (prev_tail_.size() > kDictSize) prev_tail_.erase(0, prev_tail_.size() - kDictSize);
  }
  // Saved before the block is queued, because a worker empties input and the CRC step still needs
  // the length.
  block->length = block->input.size();
  total_in_ += block->length;
  {
    base::MutexLock lock(mu_);
    // This queue keeps input order, whichever worker finishes first.
    in_flight_.push_back(block);
    queue_.push_back(block);
  }
  work_cv_.NotifyOne();
}

// Writes finished blocks from the front and stops at the first unfinished one, unless all are
// wanted or the limit is reached. With one thread the limit is 2, so submitting a second block
// waits for the first.
vardex::Error ParallelGzipWriter::WriteFinished(bool wait_all) {
  while (true) {
    std::shared_ptr<Block> block;
    {
      base::MutexLock lock(mu_);
      if (in_flight_.empty()) return nullptr;
      bool must_wait = wait_all || in_flight_.size() >= max_in_flight_;
      if (!in_flight_.front()->done) {
        if (!must_wait) return nullptr;
        done_cv_.Wait(lock, [&]() REQUIRES(mu_) { return in_flight_.front()->done; });
      }
      block = in_flight_.front();
      in_flight_.pop_front();
    }
    if (block->failed) return vardex::MakeError("gzip: compression failed");
    if (auto err = WriteOut(block->output.data(), block->output.size())) return err;
    // Joins two checksums without rereading data; the length of the second part is required.
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, block->crc, static_cast<z_off_t>(block->length)));
  }
}

vardex::Error ParallelGzipWriter::Write(const void* data, size_t size) {
  // The first error sticks: later calls return it and write nothing more.
  if (err_) return err_;
  if (closed_) return err_ = vardex::MakeError("gzip: write after close");
  if (!header_written_) {
    // ID1 ID2 CM FLG MTIME(4) XFL OS: no name, no time.
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    if ((err_ = WriteOut(header, sizeof header))) return err_;
    header_written_ = true;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pending_ is below kBlockSize here, since a full one is submitted at once, so take is at
    // least 1.
    size_t take = std::min(size, kBlockSize - pending_.size());
    pending_.append(p, take);
    p += take;
    size -= take;
    if (pending_.size() == kBlockSize) {
      Submit(false);
      if ((err_ = WriteFinished(false))) return err_;
    }
  }
  return nullptr;
}

vardex::Error ParallelGzipWriter::Close() {
  if (err_) return err_;
  if (closed_) return nullptr;
  // An empty write emits the header when no data ever came.
  if (!header_written_ && (err_ = Write("", 0))) return err_;
  closed_ = true;
  // Submitted even when empty: input of exactly 131072 bytes was already sent as a non-final
  // block, and only a final block ends the deflate stream.
  Submit(true);
  if ((err_ = WriteFinished(true))) return err_;
  unsigned char trailer[8];
  // The format stores the length modulo 2^32, so 5 GiB is recorded as 1073741824.
  uint32_t isize = static_cast<uint32_t>(total_in_);
  for (int i = 0; i < 4; ++i) {
    // Both values go out low byte first: 0x11223344 becomes 44 33 22 11.
    trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
  }
  return err_ = WriteOut(trailer, sizeof trailer);
}

}  // namespace drifter
