// A ustar archive writer over a byte sink: regular-file entries only,
// uid/gid 0, empty owner names; sizes of 8 GiB and more use the base-256
// form of the size field.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "vardex/io.h"

namespace drifter {

struct TarHeader {
  std::string name;
  uint32_t mode = 0644;  // permission bits only
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
};

class TarWriter {
 public:
  explicit TarWriter(vardex::ByteSink& out) : out_(out) {}

  vardex::Error WriteHeader(const TarHeader& header);
  // Writes entry content; at most the size of the current header in total.
  vardex::Error Write(const void* data, size_t size);
  // Pads the last entry and writes the end marker (two zero blocks).
  vardex::Error Close();

  // The 512-byte header block (exposed for tests).
  static vardex::Result<std::string> EncodeHeader(const TarHeader& header);

 private:
  vardex::Error FinishEntry();

  vardex::ByteSink& out_;
  uint64_t remaining_ = 0;
  uint64_t written_in_entry_ = 0;
  bool in_entry_ = false;
};

}  // namespace drifter
