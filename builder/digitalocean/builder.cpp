/*
 * Turns a template's settings into a checked config and runs the steps that make a snapshot from a
 * temporary droplet. prepared() fills defaults, parses the raw strings into durations and a
 * snapshot name, and reports all problems together. run() then puts one API client into the state
 * bag, where the steps share it and leave their results. The artifact keeps that client, so it can
 * delete the snapshot after the run has ended.
 */
#include "builder/digitalocean/builder.h"

#include <fmt/format.h>

#include <ctime>

#include "base/log.h"
#include "builder/common/config_checks.h"
#include "builder/common/step_bag.h"
#include "builder/digitalocean/steps.h"
#include "text/duration.h"
#include "text/template.h"

namespace digitalocean {

// Doubled braces print as single ones. The arguments are matched by position, so a new field needs
// its name and its value at the same place in both lists.
std::string DescribeConfig(const config& c) {
  // The credentials are never formatted: the words stand in their place.
  return fmt::format(
      "{{ClientID:CLIENT_ID APIKey:API_KEY RegionID:{} SizeID:{} ImageID:{} SnapshotName:{} SSHUsername:{} "
      "SSHPort:{} SSHTimeout:{} EventDelay:{} StateTimeout:{} VardexDebug:{} RawSnapshotName:{} RawSSHTimeout:{} "
      "RawEventDelay:{} RawStateTimeout:{}}}",
      c.RegionID, c.SizeID, c.ImageID, c.SnapshotName, c.SSHUsername, c.SSHPort, text::FormatDuration(c.SSHTimeout),
      text::FormatDuration(c.EventDelay), text::FormatDuration(c.StateTimeout), c.VardexDebug, c.RawSnapshotName,
      c.RawSSHTimeout, c.RawEventDelay, c.RawStateTimeout);
}

// Deletes by numeric id, as the API requires; the name only serves for display and as the
// artifact's Id.
vardex::Error Artifact::Destroy() {
  base::Logf("Destroying image: {}", snapshotId_);
  return client_->DestroyImage(snapshotId_);
}

std::string Artifact::String() { return fmt::format("A snapshot was created: {}", snapshotName_); }

// Defaults go in first because parsing reads the raw strings: an empty ssh_timeout becomes "1m"
// and then a duration. Zero counts as unset, so ssh_port 0 gives 22.
vardex::Error Builder::prepared(config& c, const std::vector<vardex::Value>&) {
  if (c.RegionID == 0) c.RegionID = kDefaultRegionID;
  if (c.SizeID == 0) c.SizeID = kDefaultSizeID;
  if (c.ImageID == 0) c.ImageID = kDefaultImageID;
  if (c.SSHUsername.empty()) c.SSHUsername = kDefaultSSHUsername;
  if (c.SSHPort == 0) c.SSHPort = kDefaultSSHPort;
  if (c.RawSnapshotName.empty()) c.RawSnapshotName = kDefaultSnapshotName;
  if (c.RawSSHTimeout.empty()) c.RawSSHTimeout = kDefaultSSHTimeout;
  if (c.RawEventDelay.empty()) c.RawEventDelay = kDefaultEventDelay;
  if (c.RawStateTimeout.empty()) c.RawStateTimeout = kDefaultStateTimeout;

  std::vector<vardex::Error> errs;
  if (c.ClientID.empty()) errs.push_back(vardex::MakeError("a client_id must be specified"));
  if (c.APIKey.empty()) errs.push_back(vardex::MakeError("an api_key must be specified"));

  common::ParseDurationSetting(c.RawSSHTimeout, "ssh_timeout", c.SSHTimeout, errs);
  common::ParseDurationSetting(c.RawEventDelay, "event_delay", c.EventDelay, errs);
  common::ParseDurationSetting(c.RawStateTimeout, "state_timeout", c.StateTimeout, errs);

  {
    // Seconds since the epoch, taken now and not when the snapshot is made. At 1700000000 the
    // default name becomes "vardex-1700000000".
    std::string create_time = std::to_string(static_cast<long long>(std::time(nullptr)));
    auto [tmpl, err] = text::Template::Parse("snapshot", c.RawSnapshotName);
    if (err) {
      errs.push_back(vardex::Errorf("Failed parsing snapshot_name: {}", err->Error()));
    } else {
      // A rendering failure keeps what was rendered before it.
      auto [name, exec_err] = tmpl.Execute(vardex::Value{{"CreateTime", create_time}});
      if (exec_err) base::Logf("Rendering snapshot_name: {}", exec_err->Error());
      c.SnapshotName = name;
    }
  }

  // Backstop only: every message is masked where it is built.
  base::RegisterSecret(c.ClientID);
  // Registered before the config line is logged, and also when the settings turn out to be
  // invalid.
  base::RegisterSecret(c.APIKey);

  if (auto err = common::Problems(std::move(errs))) return err;
  base::Logf("Config: {}", DescribeConfig(c));
  return nullptr;
}

vardex::Result<std::shared_ptr<vardex::Artifact>> Builder::run(const config& c, const stagerun::Bag& state,
                                                               std::shared_ptr<vardex::Cache>) {
  std::shared_ptr<DigitalOceanClient> client = DigitalOceanClient::New(c.ClientID, c.APIKey);
  // Must come before the steps run, or their first requests would go to the default address.
  if (seams_.aimClient) seams_.aimClient(*client);
  state->Put(kClient, client);

  // The order is fixed: the droplet is created with the key, SSH needs the droplet's address, and
  // the snapshot is taken after power-off.
  std::vector<std::shared_ptr<stagerun::Step>> steps = {
      std::make_shared<stepCreateSSHKey>(),
      std::make_shared<stepCreateDroplet>(),
      std::make_shared<stepDropletInfo>(seams_.timings),
      std::make_shared<stepConnectSSH>(seams_.timings),
      std::make_shared<stepProvision>(),
      std::make_shared<stepPowerOff>(seams_.timings),
      std::make_shared<stepSnapshot>(seams_.timings),
  };

  runSteps(c, std::move(steps), state);

  // runSteps returns nothing; a failed step leaves its error in the bag, and it is checked before
  // any result is read.
  if (auto err = common::StoredError(state)) return {nullptr, err};
  auto name = state->Lookup(kSnapshotName);
  if (!name) {
    base::LogLine("Failed to find snapshot_name in state. Bug?");
    return {nullptr, nullptr};
  }
  uint64_t id = common::BagValue(state, kSnapshotImageId);
  return {std::make_shared<Artifact>(*name, id, client), nullptr};
}

}  // namespace digitalocean
