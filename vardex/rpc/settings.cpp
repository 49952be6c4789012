#include "vardex/rpc/settings.h"

#include <atomic>
#include <mutex>

namespace vardex::rpc {
namespace {

std::atomic<int> g_min{0};
std::atomic<int> g_max{0};
std::atomic<bool> g_catch{false};
std::atomic<uint64_t> g_decode_in_flight{0};

struct TokenBox {
  std::mutex mu;
  std::string token;
};
TokenBox& Token() {
  static TokenBox* box = new TokenBox;  // read by threads until exit
  return *box;
}

}  // namespace

void SetPortRange(int min, int max) {
  g_min.store(min);
  g_max.store(max);
}
int PortRangeMin() { return g_min.load(); }
int PortRangeMax() { return g_max.load(); }

// Set at start; tests set a new one while threads of earlier tests may
// still be reading it.
void SetSessionToken(std::string token) {
  std::lock_guard lock(Token().mu);
  Token().token = std::move(token);
}
std::string SessionToken() {
  std::lock_guard lock(Token().mu);
  return Token().token;
}

void SetCatchHandlerExceptions(bool on) { g_catch.store(on); }
bool CatchHandlerExceptions() { return g_catch.load(); }

uint64_t MaxDecodeInFlight() {
  uint64_t set = g_decode_in_flight.load(std::memory_order_relaxed);
  return set ? set : kMaxDecodeInFlight;
}
void SetMaxDecodeInFlightForTest(uint64_t bytes) { g_decode_in_flight.store(bytes, std::memory_order_relaxed); }

}  // namespace vardex::rpc
