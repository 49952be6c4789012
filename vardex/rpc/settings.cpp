#include "vardex/rpc/settings.h"

#include <atomic>
#include <condition_variable>
#include <map>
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
struct HostBox {
  std::mutex mu;
  std::condition_variable cv;
  bool watched = false;
  bool lost = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> wakes;
};
HostBox& Host() {
  static HostBox* box = new HostBox;  // read by threads until exit
  return *box;
}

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

void WatchHost() {
  std::lock_guard lock(Host().mu);
  Host().watched = true;
}

void SetHostLost() {
  std::map<uint64_t, std::function<void()>> wakes;
  {
    std::lock_guard lock(Host().mu);
    if (Host().lost) return;
    Host().lost = true;
    wakes.swap(Host().wakes);
  }
  Host().cv.notify_all();
  for (auto& [id, wake] : wakes) wake();
}

bool HostLost() {
  std::lock_guard lock(Host().mu);
  return Host().lost;
}

uint64_t OnHostLost(std::function<void()> wake) {
  {
    std::lock_guard lock(Host().mu);
    if (!Host().lost) {
      uint64_t id = Host().next_id++;
      Host().wakes.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void ForgetHostLost(uint64_t id) {
  std::lock_guard lock(Host().mu);
  Host().wakes.erase(id);
}

bool HostGone(std::chrono::milliseconds grace) {
  auto& h = Host();
  std::unique_lock lock(h.mu);
  if (!h.watched) return h.lost;
  return h.cv.wait_for(lock, grace, [&] { return h.lost; });
}

uint64_t MaxDecodeInFlight() {
  uint64_t set = g_decode_in_flight.load(std::memory_order_relaxed);
  return set ? set : kMaxDecodeInFlight;
}
void SetMaxDecodeInFlightForTest(uint64_t bytes) { g_decode_in_flight.store(bytes, std::memory_order_relaxed); }

}  // namespace vardex::rpc
