/*
 * Writes each text as a whole line under one lock, and answers questions from buffered input,
 * polling in short turns so that an interrupt is noticed. Ask holds ask_mu_ for the whole question
 * and takes out_mu_ only inside WriteLine, so other threads can still print while a question
 * waits.
 */
#include "host/terminal_ui.h"
#include "base/mutex.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace host {
namespace {

// For ESC "[1;31mok", end stops at the "m", i jumps there and only "ok" is kept. ESC "[2K" does
// not end in "m" and stays whole.
std::string WithoutColor(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool ColorWanted(int out_fd) {
  if (Set("NO_COLOR")) return false;
  if (Set("CLICOLOR_FORCE") && std::string(std::getenv("CLICOLOR_FORCE")) != "0") return true;
  return ::isatty(out_fd) == 1;
}

void TerminalUi::WriteLine(const std::string& text) {
  std::string line = (color_ ? text : WithoutColor(text)) + "\n";
  // Held over all partial writes, so lines from two threads cannot mix.
  base::MutexLock lock(out_mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(out_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal loses the text, nothing else
    off += static_cast<size_t>(n);
  }
}

vardex::Result<std::string> TerminalUi::Ask(const std::string& query) {
  base::MutexLock lock(ask_mu_);
  // Taken before the question is shown, so an earlier interrupt does not cancel it.
  uint64_t seen = interrupts_.load();
  WriteLine(query);
  while (true) {
    // One read may bring several lines: after "yes\nno\n" this answers "yes" and leaves "no\n" for
    // the next Ask.
    size_t nl = input_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = input_.substr(0, nl);
      input_.erase(0, nl + 1);
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      return {answer, nullptr};
    }
    if (interrupts_.load() != seen) return {"", vardex::MakeError("interrupted while waiting for an answer")};
    struct pollfd pfd {
      in_, POLLIN, 0
    };
    // Interrupt only raises a counter and does not wake poll, so this 100 ms limit bounds how late
    // it is seen.
    int rc = ::poll(&pfd, 1, 100);
    if (rc < 0 && errno != EINTR) return {"", vardex::Errorf("reading the answer: {}", std::strerror(errno))};
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {"", vardex::Errorf("reading the answer: {}", std::strerror(errno))};
    if (n == 0) {
      // Text left without a line end still counts as an answer; the Ask after it fails here.
      if (input_.empty()) return {"", vardex::MakeError("no answer: standard input is closed")};
      std::string answer;
      answer.swap(input_);
      return {answer, nullptr};
    }
    input_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace host
