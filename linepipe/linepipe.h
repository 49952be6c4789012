// In-memory pipes and a line reader over a byte source: the shell
// provisioner turns a remote command's output into lines with them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "vardex/io.h"

namespace linepipe {

// A bounded in-memory pipe: writes wait while it is full, so a slow reader
// holds the writer back; reads wait for data or the end.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  static std::shared_ptr<Pipe> Make(size_t capacity = 64 * 1024) { return std::shared_ptr<Pipe>(new Pipe(capacity)); }

  // The writing end (a sink whose Close ends the stream) and the reading end.
  std::shared_ptr<vardex::ByteSink> Writer();
  std::shared_ptr<vardex::ByteSource> Reader();

  vardex::Error Write(const void* data, size_t size) EXCLUDES(mu_);
  vardex::Result<size_t> Read(void* data, size_t size) EXCLUDES(mu_);
  void CloseWrite() EXCLUDES(mu_);

 private:
  explicit Pipe(size_t capacity) : capacity_(capacity) {}

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<char> buf_ GUARDED_BY(mu_);
  size_t capacity_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One wake-up point for several streams, so a consumer can wait for the
// first of them.
// Plain std types: a stream's state is guarded by a signal that the
// analysis cannot tie to the stream.
struct Signal {
  std::mutex mu_;
  std::condition_variable cv;
};

// The longest piece a DelimReader hands on: a longer line comes in pieces
// of this size, so no line of output is held whole.
inline constexpr size_t kMaxPiece = 64 * 1024;

// The stream of pieces a DelimReader produces: each ends with the delimiter,
// except possibly the last and those cut at kMaxPiece bytes. A hand-off
// without capacity: the reader thread waits until each piece is taken.
class DelimStream {
 public:
  // Joins the reader thread; a piece still offered is dropped. The source
  // must end (or fail) for the thread to end.
  ~DelimStream();
  // Takes the offered piece, if any; call with the signal's mutex held.
  std::optional<std::string> TryTakeLocked();
  // True once the source ended and the last piece was taken.
  bool EndedLocked() const { return ended_ && !offered_; }
  // Blocks until a piece arrives (returned) or the stream ends (nullopt).
  std::optional<std::string> Next();

 private:
  friend std::shared_ptr<DelimStream> DelimReader(std::shared_ptr<vardex::ByteSource>, char, std::shared_ptr<Signal>);
  void Run(std::shared_ptr<vardex::ByteSource> source, char delim);

  std::shared_ptr<Signal> signal_;
  std::optional<std::string> offered_;
  bool ended_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

// Starts the reader thread and returns its stream at once. The stream ends
// after the source ends or fails. With a shared signal, several streams can
// be waited on together.
std::shared_ptr<DelimStream> DelimReader(std::shared_ptr<vardex::ByteSource> source, char delim,
                                         std::shared_ptr<Signal> signal = nullptr);

}  // namespace linepipe
