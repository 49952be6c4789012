// Calls from a peer can overlap: two Prepare calls on one connection, or a
// Prepare during a Run. A component takes a turn in Prepare, Configure and
// Run (or Provision, PostProcess), so these run one at a time and never see
// each other's half-written state. Cancel takes no turn: it must reach a
// Run that holds one.
#pragma once

#include <mutex>

namespace vardex {

class Turns {
 public:
  // Held for the whole call: `auto turn = turns_.Take();`.
  [[nodiscard]] std::unique_lock<std::mutex> Take() { return std::unique_lock<std::mutex>(mu_); }

 private:
  std::mutex mu_;
};

}  // namespace vardex
