// The keys of the DigitalOcean builder's state bag, each with the type of
// its value: the shared ones and its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "builder/common/state_keys.h"
#include "stagerun/state_bag.h"

namespace digitalocean {

struct config;
class DigitalOceanClient;

using namespace common::keys;
inline constexpr auto kConfig = common::keys::kConfig<config>;

inline constexpr stagerun::Key<std::shared_ptr<DigitalOceanClient>> kClient{"client"};
inline constexpr stagerun::Key<std::string> kPrivateKey{"privateKey"};  // PEM
inline constexpr stagerun::Key<uint64_t> kSSHKeyId{"ssh_key_id"};
inline constexpr stagerun::Key<uint64_t> kDropletId{"droplet_id"};
inline constexpr stagerun::Key<std::string> kDropletIP{"droplet_ip"};
inline constexpr stagerun::Key<uint64_t> kSnapshotImageId{"snapshot_image_id"};
inline constexpr stagerun::Key<std::string> kSnapshotName{"snapshot_name"};

}  // namespace digitalocean
