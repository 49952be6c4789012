#include "builder/digitalocean/step_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "builder/digitalocean/steps.h"

namespace digitalocean {

std::string ManualCommand(const DigitalOceanClient& client, const std::string& path) {
  return fmt::format("curl '{}/{}?client_id=CLIENT_ID&api_key=API_KEY'", client.BaseURL(), path);
}

bool PauseUnlessCancelled(const stagerun::Bag& state, std::chrono::nanoseconds d, std::chrono::milliseconds check) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    if (state->Has(stagerun::kCancelled)) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, check));
  }
}

}  // namespace digitalocean
