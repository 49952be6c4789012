/*
 * Stamps, masks and writes log lines, with one mutex over the secret list and the sink. LogLine
 * builds the line first, then masks and emits it under that lock, so lines from different threads
 * don't mix in the sink. RegisterSecret keeps the list sorted for the masking, and SecretBytes
 * searches the same list but reports positions instead of changing text.
 */
#include "base/log.h"
#include "base/mutex.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace base {
namespace {

struct LoggerState {
  Mutex mu_;
  std::vector<std::string> secrets GUARDED_BY(mu_);
  std::function<void(std::string_view)> sink GUARDED_BY(mu_);
};

LoggerState& State() {
  static LoggerState* state = new LoggerState;  // never destroyed: threads may log at exit
  return *state;
}

std::string MaskLocked(const std::vector<std::string>& secrets, std::string text) {
  for (const auto& secret : secrets) {
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), kSecretMask);
      // Steps past the mask just inserted. With the secret "masked", searching again from the same
      // place would find it inside "<masked>" and never finish.
      pos += kSecretMask.size();
    }
  }
  return text;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';

  auto& state = State();
  MutexLock lock(state.mu_);
  line = MaskLocked(state.secrets, std::move(line));
  if (state.sink) {
    // The sink runs with the mutex held, and the mutex isn't recursive: a sink that logs,
    // registers a secret or replaces itself would deadlock.
    state.sink(line);
  } else {
    WriteAll(2, line);
  }
}

void RegisterSecret(const std::string& value) {
  // This also keeps out the empty string, which would match at every position.
  if (value.size() < 6) return;
  auto& state = State();
  MutexLock lock(state.mu_);
  for (const auto& s : state.secrets)
    if (s == value) return;
  state.secrets.push_back(value);
  // Longest first, so a secret that contains another is masked whole.
  std::sort(state.secrets.begin(), state.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::vector<bool> SecretBytes(std::string_view text) {
  std::vector<bool> marked(text.size(), false);
  auto& state = State();
  MutexLock lock(state.mu_);
  for (const auto& secret : state.secrets) {
    // Advances by one byte so that overlapping matches count: "abcabc" in "abcabcabc" is found at
    // 0 and 3, and all 9 bytes are marked.
    for (size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1))
      for (size_t i = pos; i < pos + secret.size(); ++i) marked[i] = true;
  }
  return marked;
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  auto& state = State();
  MutexLock lock(state.mu_);
  state.sink = std::move(sink);
}

}  // namespace base
