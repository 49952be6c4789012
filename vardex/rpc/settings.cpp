#include "vardex/rpc/settings.h"
#include "base/mutex.h"

#include <atomic>
#include <map>

namespace vardex::rpc {
namespace {

std::atomic<int> g_min{0};
std::atomic<int> g_max{0};
std::atomic<bool> g_catch{false};
std::atomic<uint64_t> g_decode_in_flight{0};

struct TokenBox {
  base::Mutex mu_;
  std::string token GUARDED_BY(mu_);
};
struct HostBox {
  base::Mutex mu_;
  base::CondVar cv;
  bool watched GUARDED_BY(mu_) = false;
  bool lost GUARDED_BY(mu_) = false;
  uint64_t next_id GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> wakes GUARDED_BY(mu_);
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
  base::MutexLock lock(Token().mu_);
  Token().token = std::move(token);
}
std::string SessionToken() {
  base::MutexLock lock(Token().mu_);
  return Token().token;
}

void SetCatchHandlerExceptions(bool on) { g_catch.store(on); }
bool CatchHandlerExceptions() { return g_catch.load(); }

void WatchHost() {
  base::MutexLock lock(Host().mu_);
  Host().watched = true;
}

void SetHostLost() {
  std::map<uint64_t, std::function<void()>> wakes;
  {
    base::MutexLock lock(Host().mu_);
    if (Host().lost) return;
    Host().lost = true;
    wakes.swap(Host().wakes);
  }
  Host().cv.NotifyAll();
  for (auto& [id, wake] : wakes) wake();
}

bool HostLost() {
  base::MutexLock lock(Host().mu_);
  return Host().lost;
}

uint64_t OnHostLost(std::function<void()> wake) {
  {
    base::MutexLock lock(Host().mu_);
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
  base::MutexLock lock(Host().mu_);
  Host().wakes.erase(id);
}

bool HostGone(std::chrono::milliseconds grace) {
  auto& h = Host();
  base::MutexLock lock(h.mu_);
  if (!h.watched) return h.lost;
  return h.cv.WaitFor(lock, grace, [&]() REQUIRES(h.mu_) { return h.lost; });
}

uint64_t MaxDecodeInFlight() {
  uint64_t set = g_decode_in_flight.load(std::memory_order_relaxed);
  return set ? set : kMaxDecodeInFlight;
}
void SetMaxDecodeInFlightForTest(uint64_t bytes) { g_decode_in_flight.store(bytes, std::memory_order_relaxed); }

}  // namespace vardex::rpc
