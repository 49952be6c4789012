// The keys of the Amazon EBS builder's state bag, each with the type of its
// value: the shared ones and its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "builder/common/state_keys.h"
#include "ec2/client.h"
#include "stagerun/state_bag.h"

namespace amazonebs {

struct config;

using namespace common::keys;
inline constexpr auto kConfig = common::keys::kConfig<config>;

inline constexpr stagerun::Key<std::shared_ptr<ec2::EC2>> kEC2{"ec2"};
// The client whose requests Cancel aborts.
inline constexpr stagerun::Key<std::shared_ptr<ec2::EC2>> kEC2Abortable{"ec2Abortable"};
inline constexpr stagerun::Key<std::string> kKeyPair{"keyPair"};
inline constexpr stagerun::Key<std::string> kPrivateKey{"privateKey"};  // PEM
inline constexpr stagerun::Key<std::string> kSecurityGroupId{"securityGroupId"};
inline constexpr stagerun::Key<ec2::Instance> kInstance{"instance"};
// Region name to image id.
inline constexpr stagerun::Key<std::map<std::string, std::string>> kAmis{"amis"};

}  // namespace amazonebs
