#include "base/thread.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

namespace base {
namespace {

[[noreturn]] void Die(const std::string& text) {
  std::string line = text + "\n";
  ssize_t rc = ::write(2, line.data(), line.size());
  (void)rc;
  std::_Exit(2);
}

std::function<void()> Guard(std::function<void()> body) {
  return [body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      Die(e.what());
    } catch (...) {
      Die("unknown exception");
    }
  };
}

thread_local int starts_before_failure = -1;

}  // namespace

std::thread StartThread(std::function<void()> body) {
  if (starts_before_failure >= 0 && starts_before_failure-- == 0)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start refused");
  return std::thread(Guard(std::move(body)));
}

void FailThreadStartAfterForTest(int starts) { starts_before_failure = starts; }

void StartDetached(std::function<void()> body) { std::thread(Guard(std::move(body))).detach(); }

bool TryStartDetached(std::function<void()> body) {
  try {
    std::thread(Guard(std::move(body))).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  ssize_t rc = ::write(2, line.data(), line.size());
  (void)rc;
  std::abort();
}

}  // namespace base
