// Byte sources and sinks: remote command streams, upload and download contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace vardex {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes; a value of 0 with no error is the end.
  virtual Result<size_t> Read(void* data, size_t size) = 0;
  // How many bytes the reads from here on will yield, when that is known
  // beforehand.
  virtual std::optional<uint64_t> Size() { return std::nullopt; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all size bytes or fails.
  virtual Error Write(const void* data, size_t size) = 0;
  // Ends the stream; no write follows.
  virtual Error Close() { return nullptr; }
};

// A source over a text in memory.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(void* data, size_t size) override;
  std::optional<uint64_t> Size() override { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A sink that collects everything in memory; safe to read after Close.
class StringSink : public ByteSink {
 public:
  Error Write(const void* data, size_t size) override;
  std::string Data() const;

 private:
  mutable base::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

// A source over an open file descriptor that it owns.
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override;
  static Result<std::shared_ptr<FileSource>> Open(const std::string& path);
  Result<size_t> Read(void* data, size_t size) override;
  // Known for a regular file: what lies past the current offset.
  std::optional<uint64_t> Size() override;

 private:
  int fd_;
};

// Copies source to sink until the source ends; returns the bytes copied.
Result<uint64_t> Copy(ByteSink& sink, ByteSource& source, size_t buffer_size = 256 * 1024);

}  // namespace vardex
