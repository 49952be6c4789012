// The process-wide interrupt hub: a SIGINT handler writes to a self-pipe and
// one thread fans each interrupt out to every subscribed slot. Once the hub is
// installed, an interrupt never ends the process by itself. Catch adds
// further signals (SIGTERM, SIGHUP) that then count as interrupts too.
#pragma once

#include <chrono>
#include <memory>

#include "base/mutex.h"

namespace base {

// One subscriber's mailbox of capacity 1: an interrupt that arrives while an
// earlier one is still pending is dropped for this slot.
class InterruptSlot {
 public:
  // Waits until an interrupt is pending and takes it; false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  // Waits without a time-out.
  void Wait();
  // Waits until an interrupt is pending and takes it (true) or the slot is
  // closed (false); a pending interrupt goes first.
  bool WaitUnlessClosed();
  // Ends every WaitUnlessClosed, now and later, that finds no interrupt.
  void Close();
  // Takes a pending interrupt without waiting.
  bool Poll();
  // Marks an interrupt pending (the hub's fan-out thread calls it).
  void Deliver();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

class InterruptHub {
 public:
  // Installs the handler on first use (for the life of the process) and
  // returns a new slot; dropping the last reference unsubscribes it.
  static std::shared_ptr<InterruptSlot> Subscribe();
  // Installs the handler without subscribing.
  static void Install();
  // Installs the hub and makes sig an interrupt as well (for the life of
  // the process).
  static void Catch(int sig);
  // Delivers an interrupt as a caught signal would (a plugin whose host is
  // gone cancels its work as after Ctrl-C).
  static void Raise();
};

}  // namespace base
