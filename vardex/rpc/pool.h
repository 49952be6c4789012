// Cheap detached threads: a task runs on an idle pooled thread when there is
// one, else on a new thread. Every task still gets a thread of its own, so
// blocking tasks never wait for each other. An exception that escapes a task
// ends the process (base::StartDetached).
#pragma once

#include <functional>
#include <stdexcept>

namespace vardex::rpc {

// What Go throws when the system gives no thread. A server turns it into
// the failing call's error reply, so the process goes on.
class ThreadStartError : public std::runtime_error {
 public:
  ThreadStartError() : std::runtime_error("rpc: cannot start a thread: resource temporarily unavailable") {}
};

// Runs task on a thread of its own; the task must own what it touches.
// Throws ThreadStartError when no thread can be had.
void Go(std::function<void()> task);
// Go that reports a thread that cannot be had (false; the task is dropped).
bool TryGo(std::function<void()> task);

// Whether Go would get a thread now; starts an idle pooled one when there is
// none.
bool ThreadAvailable();

// Tests: while on, no task gets a thread, as when the system has none left.
void SetThreadsFailForTest(bool on);
// Tests: the calling thread's next `starts` tasks get threads and every later
// one fails, as when the system runs out partway; a negative count lifts it.
void SetThreadsFailAfterForTest(int starts);

}  // namespace vardex::rpc
