#include "vardex/rpc/settings.h"

#include <atomic>

namespace vardex::rpc {
namespace {

std::atomic<int> g_min{0};
std::atomic<int> g_max{0};
std::atomic<bool> g_catch{false};

std::string& Token() {
  static std::string* token = new std::string;  // read by threads until exit
  return *token;
}

}  // namespace

void SetPortRange(int min, int max) {
  g_min.store(min);
  g_max.store(max);
}
int PortRangeMin() { return g_min.load(); }
int PortRangeMax() { return g_max.load(); }

// Written once at start, before any listener or dial exists.
void SetSessionToken(std::string token) { Token() = std::move(token); }
const std::string& SessionToken() { return Token(); }

void SetCatchHandlerExceptions(bool on) { g_catch.store(on); }
bool CatchHandlerExceptions() { return g_catch.load(); }

}  // namespace vardex::rpc
