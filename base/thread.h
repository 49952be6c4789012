// Threads of the system start here: an exception that escapes prints its
// text to standard error and ends the process.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace base {

// Throws std::system_error when the system has no thread to give.
std::thread StartThread(std::function<void()> body);
// Tests: the calling thread's StartThread call after `starts` more
// successful ones fails once, as when the system has no thread to give;
// negative: none fails.
void FailThreadStartAfterForTest(int starts);
// Starts a detached thread; it must hold shared ownership of what it uses.
void StartDetached(std::function<void()> body);
// StartDetached that reports a thread the system cannot give (false)
// instead of throwing.
bool TryStartDetached(std::function<void()> body);

// A programming error of the owner: message to standard error, abort.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base
