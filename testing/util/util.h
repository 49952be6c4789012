// Small helpers shared by the tests: a capture of the process log and a
// temporary directory removed at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vtest {

// Captures every log line for the lifetime of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines as written: time stamp and line feed included.
  std::vector<std::string> Lines();
  // The lines without the time stamp and the final line feed.
  std::vector<std::string> Texts();
  // Whether a line's text is exactly text.
  bool Has(const std::string& text);
  // Whether any line contains part.
  bool Contains(const std::string& part);
  // Waits up to a deadline until Has(text).
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A list of texts that several threads append to.
class Journal {
 public:
  void Add(std::string entry) {
    base::MutexLock lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    base::MutexLock lock(mu_);
    return entries_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> entries_ GUARDED_BY(mu_);
};

// Collects what a child writes to its standard output and error, each
// read on a thread of its own until the end of the stream.
class OutputCollector {
 public:
  OutputCollector() = default;
  ~OutputCollector() { Join(); }
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  void Start(int stdout_fd, int stderr_fd);
  std::string Stdout();
  std::string Stderr();
  // Waits until both streams have ended; the output is complete then.
  void Join();

 private:
  void Drain(int fd, std::string* into);
  base::Mutex mu_;
  std::string out_ GUARDED_BY(mu_), err_ GUARDED_BY(mu_);
  std::thread out_reader_, err_reader_;
};

// For a stand-in program a test drives through standard input: answers
// each "inventory" line with "inventory " and what inventory returns, on
// one line, until "quit" or the end of the input.
void AnswerInventory(const std::function<std::string()>& inventory);

// Polls cond every poll until it holds or the deadline has passed; true
// when it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A test parameter's name made from a description: every character but
// letters and digits becomes "_".
std::string TestName(std::string description);

// The texts of an error's members: one for a plain error, none for null.
std::vector<std::string> Problems(const vardex::Error& err);
// The same where a MultiError is due: a plain error reads
// "(not a MultiError) TEXT".
std::vector<std::string> MultiProblems(const vardex::Error& err);

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a
// byte; a malformed escape stays as it is.
std::string FormDecode(std::string_view s);
// The decoded name and value pairs of a query (the text after "?"), in
// order: empty parts are skipped, a part without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> FormPairs(std::string_view query);

// The process's thread count and resident memory, from /proc/self/status.
size_t ThreadCount();
size_t ResidentBytes();
// False in sanitizer builds, whose shadow memory and quarantine of freed
// blocks grow resident memory whatever the code holds: memory bounds are
// checked only where they mean something.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryBoundsHold = false;
#elif defined(__has_feature)
inline constexpr bool kMemoryBoundsHold = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif
// The process's open file descriptors, from /proc/self/fd.
size_t OpenDescriptors();

// This process's start in a range shared by parallel test processes:
// base plus step times (process id modulo slots), so two processes rarely
// search the same numbers.
int SpreadStart(int base, int slots, int step);

// A loopback port free now for a server a test starts later (a guest's
// sshd, an Xvnc): outside the kernel's ephemeral ports, so no client's
// source port takes it meanwhile, and outside the ranges tests search.
// Successive calls return different ports; 0 when none is free.
uint16_t PortForLater();

// A fresh directory under the system's temporary directory.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vardex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file in the directory and returns its path.
  std::string File(std::string_view name, std::string_view content) const;
  // The same, executable (mode 0755).
  std::string Program(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace vtest
