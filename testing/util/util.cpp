/*
 * Measures this process through /proc, picks ports, collects a child's output, captures log lines,
 * decodes form data and keeps temporary directories. OutputCollector and LogCapture can be filled
 * from other threads while a test reads them, so both guard their text with a mutex and hand out
 * copies. Waits poll against the steady clock. A collector's text is complete once Join has
 * returned, not before.
 */
#include "testing/util/util.h"

#include <stdlib.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "text/hex.h"

namespace vtest {
namespace {

// "YYYY/MM/DD HH:MM:SS " is 20 characters.
std::string Text(const std::string& line) {
  std::string text = line.size() >= 20 ? line.substr(20) : line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A "Name:  value" field of /proc/self/status as a number.
size_t StatusField(const std::string& name) {
  // The colon is part of the match, so a longer name with the same beginning is passed over.
  // strtoull skips the padding and stops at a unit such as "kB"; a missing field gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  return 0;
}

}  // namespace

size_t OpenDescriptors() {
  size_t n = 0;
  std::error_code ec;
  // The count includes the descriptor the iterator itself has open, so compare two counts rather
  // than trust one alone.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

uint16_t PortForLater() {
  // Below the ranges the tests' hosts, plugins and builders search (12000 up).
  constexpr int kLow = 10000, kCount = 2000;
  static base::Mutex mu;
  static int next = -1;
  base::MutexLock lock(mu);
  // Seeds the search by process: pid 1234 gives 8638 % 2000 = 638, so port 10638 is tried first,
  // and pid 1235 starts at 10645. Test processes running side by side thus rarely meet.
  if (next < 0) next = static_cast<int>((::getpid() * 7) % kCount);
  for (int i = 0; i < kCount; ++i) {
    int port = kLow + (next + i) % kCount;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening is enough to test the port, and close frees it at once. Nothing
    // reserves it afterwards.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) {
      // Moves past the port just given, so the next call does not offer it again until the range
      // has wrapped.
      next = (next + i + 1) % kCount;
      return static_cast<uint16_t>(port);
    }
  }
  return 0;
}

// With base 12000, 10 slots and step 100, pid 1234 gets 12000 + 4 * 100 = 12400. slots must not be
// 0.
int SpreadStart(int base, int slots, int step) { return base + static_cast<int>(::getpid() % slots) * step; }

void OutputCollector::Start(int stdout_fd, int stderr_fd) {
  // One thread for each stream: a child that fills one pipe would block if the reader were still
  // waiting on the other.
  out_reader_ = std::thread([this, stdout_fd] { Drain(stdout_fd, &out_); });
  err_reader_ = std::thread([this, stderr_fd] { Drain(stderr_fd, &err_); });
}

std::string OutputCollector::Stdout() {
  base::MutexLock lock(mu_);
  return out_;
}

std::string OutputCollector::Stderr() {
  base::MutexLock lock(mu_);
  return err_;
}

void OutputCollector::Join() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void OutputCollector::Drain(int fd, std::string* into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Locked after the read, not around it, so Stdout() and Stderr() never wait for a quiet child.
    base::MutexLock lock(mu_);
    into->append(buf, static_cast<size_t>(n));
  }
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && text::HexValue(s[i + 1]) >= 0 && text::HexValue(s[i + 2]) >= 0) {
      // "%2F" becomes 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape falls through and
      // keeps its percent sign.
      out.push_back(static_cast<char>(text::HexValue(s[i + 1]) * 16 + text::HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> FormPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Splits before decoding, so an escaped "&" or "=" stays inside its name or value. "a=1&&b"
    // gives ("a", "1") and ("b", "").
    size_t eq = part.find('=');
    pairs.emplace_back(FormDecode(part.substr(0, eq)),
                       eq == std::string_view::npos ? "" : FormDecode(part.substr(eq + 1)));
  }
  return pairs;
}

LogCapture::LogCapture() {
  base::SetLogSink([this](std::string_view line) {
    base::MutexLock lock(mu_);
    lines_.emplace_back(line);
  });
}

// The sink holds this, so it has to be removed before the members are destroyed.
LogCapture::~LogCapture() { base::SetLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() {
  base::MutexLock lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts() {
  std::vector<std::string> out;
  for (const auto& l : Lines()) out.push_back(Text(l));
  return out;
}

bool LogCapture::Has(const std::string& text) {
  for (const auto& t : Texts())
    if (t == text) return true;
  return false;
}

bool LogCapture::Contains(const std::string& part) {
  for (const auto& l : Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (Has(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, since the text may have come during the final sleep; a zero deadline still gets
  // one check.
  return Has(text);
}

std::string TestName(std::string description) {
  // Googletest takes only letters, digits and underscores in a parameter's name. "a-b" and "a b"
  // both become "a_b", so descriptions must differ in more than punctuation.
  for (char& c : description)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return description;
}

std::vector<std::string> Problems(const vardex::Error& err) {
  std::vector<std::string> out;
  if (auto multi = std::dynamic_pointer_cast<const vardex::MultiError>(err)) {
    for (const auto& e : multi->Errors) out.push_back(e->Error());
  } else if (err) {
    out.push_back(err->Error());
  }
  return out;
}

std::vector<std::string> MultiProblems(const vardex::Error& err) {
  // The mark makes a plain error differ from the expected list even when its text is the same. A
  // null error passes on and gives an empty list.
  if (err && !std::dynamic_pointer_cast<const vardex::MultiError>(err)) return {"(not a MultiError) " + err->Error()};
  return Problems(err);
}

void AnswerInventory(const std::function<std::string()>& inventory) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line != "inventory") {
      std::cout << "unknown command " << line << std::endl;
      continue;
    }
    // endl flushes, which the asking test depends on: it waits at the other end of a pipe. The
    // inventory must fit on one line, because the answer is read as a line.
    std::cout << "inventory " << inventory() << std::endl;
  }
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline, std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

std::string ReadFile(const std::string& path) {
  // A file under /proc of a process that ends meanwhile reads as empty.
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  // Reads to the end instead of asking for the size, which /proc files report as 0.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name, std::string_view content) const {
  std::string p = *this / name;
  // The stream is closed by the end of this statement, so the content is written before the path
  // is returned. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string TempDir::Program(std::string_view name, std::string_view content) const {
  std::string p = File(name, content);
  std::filesystem::permissions(p, std::filesystem::perms(0755));
  return p;
}

size_t ThreadCount() { return StatusField("Threads"); }
// The kernel reports VmRSS in units of 1024 bytes: 2048 kB becomes 2097152.
size_t ResidentBytes() { return StatusField("VmRSS") * 1024; }

}  // namespace vtest
