// The DigitalOcean builder: a temporary droplet, made from a source image
// with a temporary SSH key, provisioned and turned into a snapshot; the
// droplet and the key are removed again after every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder/common/builder_base.h"
#include "builder/digitalocean/api.h"
#include "confbind/confbind.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace digitalocean {

inline constexpr const char* kBuilderId = "ostrelle.digitalocean";

// What Prepare puts in place of a setting the template leaves out (zero or
// empty).
inline constexpr confbind::Uint kDefaultRegionID = 1;
inline constexpr confbind::Uint kDefaultSizeID = 66;
inline constexpr confbind::Uint kDefaultImageID = 284203;
inline constexpr const char* kDefaultSSHUsername = "root";
inline constexpr confbind::Uint kDefaultSSHPort = 22;
inline constexpr const char* kDefaultSnapshotName = "vardex-{{.CreateTime}}";
inline constexpr const char* kDefaultSSHTimeout = "1m";
inline constexpr const char* kDefaultEventDelay = "5s";
inline constexpr const char* kDefaultStateTimeout = "6m";

struct config {
  std::string ClientID;
  std::string APIKey;
  confbind::Uint RegionID = 0;
  confbind::Uint SizeID = 0;
  confbind::Uint ImageID = 0;
  std::string SnapshotName;
  std::string SSHUsername;
  confbind::Uint SSHPort = 0;
  confbind::Duration SSHTimeout;
  confbind::Duration EventDelay;
  confbind::Duration StateTimeout;
  bool VardexDebug = false;
  std::string RawSnapshotName;
  std::string RawSSHTimeout;
  std::string RawEventDelay;
  std::string RawStateTimeout;

  void Describe(confbind::Fields& f) {
    f.Field("client_id", ClientID);
    f.Field("api_key", APIKey);
    f.Field("region_id", RegionID);
    f.Field("size_id", SizeID);
    f.Field("image_id", ImageID);
    f.Field("SnapshotName", SnapshotName);
    f.Field("ssh_username", SSHUsername);
    f.Field("ssh_port", SSHPort);
    f.Field("SSHTimeout", SSHTimeout);
    f.Field("EventDelay", EventDelay);
    f.Field("StateTimeout", StateTimeout);
    f.Field("vardex_debug", VardexDebug);
    f.Field("snapshot_name", RawSnapshotName);
    f.Field("ssh_timeout", RawSSHTimeout);
    f.Field("event_delay", RawEventDelay);
    f.Field("state_timeout", RawStateTimeout);
  }
};

// The record as the "Config: %+v" line shows it: every field by name, the
// credentials as the words CLIENT_ID and API_KEY.
std::string DescribeConfig(const config& c);

// Fixed pauses of a run. Tests shorten them; the defaults are the
// platform's.
struct Timings {
  std::chrono::milliseconds StatusPoll{3000};      // between droplet status queries
  std::chrono::milliseconds SSHAttemptPause{500};  // between SSH attempts
  std::chrono::milliseconds SSHDialLimit{10000};   // one TCP dial
  std::chrono::milliseconds CancelCheck{1000};     // how often a wait looks for a cancel
};

class Artifact : public vardex::Artifact {
 public:
  Artifact(std::string snapshot_name, uint64_t snapshot_id, std::shared_ptr<DigitalOceanClient> client)
      : snapshotName_(std::move(snapshot_name)), snapshotId_(snapshot_id), client_(std::move(client)) {}
  std::string BuilderId() override { return kBuilderId; }
  vardex::Error Destroy() override;
  std::vector<std::string> Files() override { return {}; }
  std::string Id() override { return snapshotName_; }
  std::string String() override;

  uint64_t SnapshotId() const { return snapshotId_; }

 private:
  std::string snapshotName_;
  uint64_t snapshotId_ = 0;
  std::shared_ptr<DigitalOceanClient> client_;
};

// What tests replace: the pauses of a run, and a call that aims the run's
// client at a stand-in once it is made (instead of the process
// environment).
using ClientAim = std::function<void(DigitalOceanClient&)>;
struct Seams {
  Timings timings;
  ClientAim aimClient;
};

class Builder : public common::BuilderBase<config, Seams> {
 public:
  explicit Builder(Seams seams = {}) : BuilderBase(std::move(seams)) {}

 protected:
  vardex::Error prepared(config& c, const std::vector<vardex::Value>& raws) override REQUIRES(turns_);
  vardex::Result<std::shared_ptr<vardex::Artifact>> run(const config& c, const stagerun::Bag& state,
                                                        std::shared_ptr<vardex::Cache> cache) override REQUIRES(turns_);
};

}  // namespace digitalocean
