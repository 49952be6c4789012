// The random port search of the ISO builders' listeners (the guest file
// server, the VNC port, the SSH forward).
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/socket.h"
#include "stagerun/state_bag.h"

namespace common {

// The next draw of the process-wide generator (seeded once per process
// from std::random_device), below bound.
uint64_t RandomBelow(uint64_t bound);

struct PortChoice {
  unsigned port = 0;
  bool cancelled = false;  // the run was cancelled during the search
  vardex::Error err;       // the range is used up
};

// Candidates are drawn from [min, max), each port at most once, and the
// search stops once the bag holds "cancelled". try_port opens the listener
// on a candidate and says whether that worked; "Trying port: %d" is logged
// before each try. Numbers above 65535 name no port and are not tried.
PortChoice ChoosePort(uint64_t min, uint64_t max, const stagerun::Bag& state,
                      const std::function<bool(unsigned)>& try_port);

// ChoosePort with listening on every interface as the try: the listener
// that worked is left in held, so the port stays taken while the caller
// holds it.
PortChoice ReservePort(uint64_t min, uint64_t max, const stagerun::Bag& state, base::Socket& held);

}  // namespace common
