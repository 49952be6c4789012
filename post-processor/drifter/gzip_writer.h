// One gzip member compressed on all cores: the input is cut into blocks,
// each deflated with the previous 32 KiB as its dictionary and ended with a
// sync flush (the last one finished), and the CRC-32s combined. The output
// is a single ordinary member (no file name, MTIME 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace drifter {

class ParallelGzipWriter {
 public:
  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr size_t kDictSize = 32 * 1024;

  // Writes to fd, which stays the caller's. threads 0 means one per core.
  explicit ParallelGzipWriter(int fd, int level = 6, unsigned threads = 0);
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  vardex::Error Write(const void* data, size_t size);
  // Compresses what is left and writes the trailer. The member is complete
  // only when this succeeds.
  vardex::Error Close();

 private:
  struct Block {
    std::string input;
    std::string dict;
    size_t length = 0;
    bool last = false;
    std::string output;
    uint32_t crc = 0;
    bool done = false;
    bool failed = false;
  };

  void Submit(bool last);
  vardex::Error WriteFinished(bool wait_all);
  vardex::Error WriteOut(const void* data, size_t size);
  void Worker();

  int fd_;
  int level_;
  size_t max_in_flight_;
  std::string pending_;
  std::string prev_tail_;
  uint32_t crc_ = 0;
  uint64_t total_in_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  vardex::Error err_;

  base::Mutex mu_;
  base::CondVar work_cv_;
  base::CondVar done_cv_;
  std::deque<std::shared_ptr<Block>> in_flight_ GUARDED_BY(mu_);  // in output order
  std::deque<std::shared_ptr<Block>> queue_ GUARDED_BY(mu_);      // waiting for a worker
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace drifter
