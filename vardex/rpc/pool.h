// Cheap detached threads: a task runs on an idle pooled thread when there is
// one, else on a new thread. Every task still gets a thread of its own, so
// blocking tasks never wait for each other. An exception that escapes a task
// ends the process (base::StartDetached).
#pragma once

#include <functional>

namespace vardex::rpc {

// Runs task on a thread of its own; the task must own what it touches.
void Go(std::function<void()> task);

}  // namespace vardex::rpc
