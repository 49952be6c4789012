/*
 * Picks a port by trying the candidates of a range in random order until one opens, the range is
 * used up or the run is cancelled. ReservePort supplies a listening socket as the try.
 */
#include "builder/common/port_search.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "base/log.h"

namespace common {
namespace {

std::mutex random_mu;

std::mt19937_64& Generator() {
  // Seeded once per process, so two builder processes draw different ports.
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

}  // namespace

// bound must be at least 1, since bound - 1 would wrap for 0. The lock is needed because the
// shared generator changes with each draw.
uint64_t RandomBelow(uint64_t bound) {
  std::lock_guard lock(random_mu);
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(Generator());
}

PortChoice ChoosePort(uint64_t min, uint64_t max, const stagerun::Bag& state,
                      const std::function<bool(unsigned)>& try_port) {
  // Draw without replacement, so the search ends once the range is used up.
  uint64_t end = std::min<uint64_t>(max, 65536);
  // From 8000 to 8003 this holds 8000, 8001 and 8002; an empty or reversed range holds nothing and
  // ends in the error.
  std::vector<unsigned> left(end > min ? end - min : 0);
  std::iota(left.begin(), left.end(), static_cast<unsigned>(min));
  PortChoice choice;
  while (!left.empty()) {
    if (state->Has(stagerun::kCancelled)) {
      choice.cancelled = true;
      return choice;
    }
    size_t i = RandomBelow(left.size());
    unsigned port = left[i];
    // The last entry fills the gap: drawing 8000 first leaves 8002, 8001.
    left[i] = left.back();
    left.pop_back();
    base::Logf("Trying port: {}", port);
    if (port <= 65535 && try_port(port)) {
      choice.port = port;
      return choice;
    }
  }
  choice.err = vardex::Errorf("No free port between {} and {}", min, max);
  return choice;
}

PortChoice ReservePort(uint64_t min, uint64_t max, const stagerun::Bag& state, base::Socket& held) {
  return ChoosePort(min, max, state, [&](unsigned port) {
    auto [sock, err] = base::Socket::Listen("0.0.0.0", static_cast<uint16_t>(port));
    if (err) return false;
    held = std::move(sock);
    return true;
  });
}

}  // namespace common
