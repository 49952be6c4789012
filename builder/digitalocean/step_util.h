// What the steps share: typed bag access and the failure forms.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "builder/common/step_bag.h"
#include "builder/digitalocean/api.h"
#include "builder/digitalocean/builder.h"
#include "builder/digitalocean/state_keys.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace digitalocean {

inline std::shared_ptr<const config> BagConfig(const stagerun::Bag& state) { return common::BagConfig<config>(state); }
inline std::shared_ptr<DigitalOceanClient> BagClient(const stagerun::Bag& state) {
  return common::BagValue(state, kClient);
}
using common::BagValue;
// The Ui, and the failure forms: Fail (stored, shown, halt) and Store
// (stored only, halt).
using common::BagUi;
using common::Fail;
using common::Store;

// The curl command a user runs by hand when a clean-up failed; the words
// CLIENT_ID and API_KEY stand for the credentials.
std::string ManualCommand(const DigitalOceanClient& client, const std::string& path);

}  // namespace digitalocean
