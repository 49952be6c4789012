// The Amazon EBS builder: a running copy of a source machine image turned
// into a new machine image, in seven steps through the EC2 Query API.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/common/builder_base.h"
#include "confbind/confbind.h"
#include "ec2/client.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace amazonebs {

inline constexpr const char* kBuilderId = "lanternix.amazonebs";

// What Prepare puts in place of a setting the template leaves out (zero or
// empty).
inline constexpr int kDefaultSSHPort = 22;
inline constexpr const char* kDefaultSSHTimeout = "1m";

// How long the builder waits. The instance waits end after InstanceWaitLimit
// (10 minutes unless a test shortens it), so that no clean-up hangs on an
// instance that never reaches its state.
struct Timing {
  std::chrono::milliseconds PollPause{2000};  // between two state queries
  std::chrono::milliseconds InstanceWaitLimit{10 * 60 * 1000};
  std::chrono::milliseconds DialPause{500};  // between two SSH dials
};

struct config {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string SourceAmi;
  std::string InstanceType;
  std::string SSHUsername;
  int SSHPort = 0;
  confbind::Duration SSHTimeout;
  std::string AMIName;
  bool VardexDebug = false;
  std::string RawSSHTimeout;

  void Describe(confbind::Fields& f) {
    f.Field("access_key", AccessKey);
    f.Field("secret_key", SecretKey);
    f.Field("Region", Region);
    f.Field("source_ami", SourceAmi);
    f.Field("instance_type", InstanceType);
    f.Field("ssh_username", SSHUsername);
    f.Field("ssh_port", SSHPort);
    f.Field("SSHTimeout", SSHTimeout);
    f.Field("ami_name", AMIName);
    f.Field("vardex_debug", VardexDebug);
    f.Field("ssh_timeout", RawSSHTimeout);
  }
};

// The record as the "Config: %+v" line shows it, the secret key masked.
std::string ConfigText(const config& c);

class Artifact : public vardex::Artifact {
 public:
  Artifact(std::map<std::string, std::string> amis, std::shared_ptr<ec2::EC2> conn)
      : amis_(std::move(amis)), conn_(std::move(conn)) {}
  std::string BuilderId() override { return kBuilderId; }
  // Deregisters every image; each failure is collected.
  vardex::Error Destroy() override;
  std::vector<std::string> Files() override { return {}; }
  std::string Id() override;
  std::string String() override;

 private:
  std::map<std::string, std::string> amis_;  // region name to image id
  std::shared_ptr<ec2::EC2> conn_;
};

// What tests replace: the pauses and limits of a run, and its endpoint and
// CA file (empty: the client's own choice).
struct Seams {
  Timing timing;
  std::string endpoint;
  std::string caFile;
};

class Builder : public common::BuilderBase<config, Seams> {
 public:
  explicit Builder(Seams seams = {}) : BuilderBase(std::move(seams)) {}

 protected:
  vardex::Error prepared(config& c, const std::vector<vardex::Value>& raws) override REQUIRES(turns_);
  vardex::Result<std::shared_ptr<vardex::Artifact>> run(const config& c, const stagerun::Bag& state,
                                                        std::shared_ptr<vardex::Cache> cache) override REQUIRES(turns_);
};

}  // namespace amazonebs
