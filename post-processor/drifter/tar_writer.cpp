#include "post-processor/drifter/tar_writer.h"

#include <cstring>

namespace drifter {
namespace {

constexpr size_t kBlock = 512;

// Octal, zero-padded to width-1 digits and NUL-terminated.
bool PutOctal(char* field, size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  if (digits.size() > width - 1) return false;
  std::memcpy(field, digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

// Base-256: a leading 0x80 marker, then the value big-endian.
void PutBase256(char* field, size_t width, uint64_t value) {
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  for (size_t i = width - 1; i > 0 && value; --i) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

vardex::Result<std::string> TarWriter::EncodeHeader(const TarHeader& h) {
  std::string block(kBlock, '\0');
  char* b = block.data();
  std::string name = h.name, prefix;
  if (name.size() > 100) {
    // ustar splits long names at a slash into prefix (155) and name (100).
    size_t cut = std::string::npos;
    for (size_t i = 1; i < name.size() && i <= 155; ++i) {
      if (name[i] == '/' && name.size() - i - 1 <= 100) {
        cut = i;
        break;
      }
    }
    if (cut == std::string::npos) return {"", vardex::Errorf("archive/tar: name too long: {}", h.name)};
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  std::memcpy(b + 0, name.data(), name.size());
  PutOctal(b + 100, 8, h.mode & 0777);
  PutOctal(b + 108, 8, 0);
  PutOctal(b + 116, 8, 0);
  if (!PutOctal(b + 124, 12, h.size)) PutBase256(b + 124, 12, h.size);
  if (h.mtime < 0 || !PutOctal(b + 136, 12, static_cast<uint64_t>(h.mtime)))
    return {"", vardex::Errorf("archive/tar: modification time out of range: {}", h.name)};
  b[156] = '0';
  std::memcpy(b + 257, "ustar\0", 6);
  std::memcpy(b + 263, "00", 2);
  PutOctal(b + 329, 8, 0);
  PutOctal(b + 337, 8, 0);
  std::memcpy(b + 345, prefix.data(), prefix.size());
  // The checksum is taken with its own field read as blanks.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(b + 148, chk.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return {block, nullptr};
}

vardex::Error TarWriter::FinishEntry() {
  if (!in_entry_) return nullptr;
  if (remaining_ != 0) return vardex::MakeError("archive/tar: missed writing file content");
  size_t pad = (kBlock - written_in_entry_ % kBlock) % kBlock;
  in_entry_ = false;
  if (pad) {
    static const char zeros[kBlock] = {};
    return out_.Write(zeros, pad);
  }
  return nullptr;
}

vardex::Error TarWriter::WriteHeader(const TarHeader& header) {
  if (auto err = FinishEntry()) return err;
  auto [block, err] = EncodeHeader(header);
  if (err) return err;
  if (auto werr = out_.Write(block.data(), block.size())) return werr;
  in_entry_ = true;
  remaining_ = header.size;
  written_in_entry_ = 0;
  return nullptr;
}

vardex::Error TarWriter::Write(const void* data, size_t size) {
  if (!in_entry_ || size > remaining_) return vardex::MakeError("archive/tar: write too long");
  remaining_ -= size;
  written_in_entry_ += size;
  return out_.Write(data, size);
}

vardex::Error TarWriter::Close() {
  if (auto err = FinishEntry()) return err;
  static const char zeros[2 * kBlock] = {};
  return out_.Write(zeros, sizeof zeros);
}

}  // namespace drifter
