// Calls from a peer can overlap: two Prepare calls on one connection, or a
// Prepare during a Run. A component takes a turn in Prepare, Configure and
// Run (or Provision, PostProcess), so these run one at a time and never see
// each other's half-written state. Cancel takes no turn: it must reach a
// Run that holds one.
#pragma once

#include <mutex>

#include "base/mutex.h"

namespace vardex {

// What only the holder of a turn may touch is GUARDED_BY the Turns.
class CAPABILITY("turns") Turns {
 public:
  void Take() ACQUIRE() { mu_.lock(); }
  void Give() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Held for the whole call: `vardex::Turn turn(turns_);`.
class SCOPED_CAPABILITY Turn {
 public:
  explicit Turn(Turns& turns) ACQUIRE(turns) : turns_(turns) { turns_.Take(); }
  ~Turn() RELEASE() { turns_.Give(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Turns& turns_;
};

}  // namespace vardex
