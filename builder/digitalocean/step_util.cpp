#include "builder/digitalocean/step_util.h"

#include <fmt/format.h>

#include "builder/digitalocean/steps.h"

namespace digitalocean {

std::string ManualCommand(const DigitalOceanClient& client, const std::string& path) {
  return fmt::format("curl '{}/{}?client_id=CLIENT_ID&api_key=API_KEY'", client.BaseURL(), path);
}

}  // namespace digitalocean
