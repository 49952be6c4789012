/*
 * Checks an Amazon EBS template, runs the steps that turn a source image into a new one, and wraps
 * the resulting image ids in an artifact. prepared fills defaults into the config and gathers the
 * problems; run then relies on those settings and shares its clients with the steps through the
 * state bag. The steps leave their image ids or an error in that same bag, and run reads them back
 * once the steps have ended. The artifact keeps the plain EC2 client, so its images can still be
 * deregistered after the run.
 */
#include "builder/amazonebs/builder.h"

#include "aws/aws.h"
#include "base/log.h"
#include "builder/amazonebs/steps.h"
#include "builder/common/config_checks.h"
#include "builder/common/step_bag.h"
#include "text/duration.h"
#include "text/template.h"

namespace amazonebs {

// Doubled braces print as single ones. The timeout appears twice, parsed and as written: the
// default shows as SSHTimeout:1m0s and RawSSHTimeout:1m.
std::string ConfigText(const config& c) {
  return fmt::format(
      "{{AccessKey:{} SecretKey:{} Region:{} SourceAmi:{} InstanceType:{} SSHUsername:{} SSHPort:{} SSHTimeout:{} "
      "AMIName:{} VardexDebug:{} RawSSHTimeout:{}}}",
      c.AccessKey, base::kSecretMask, c.Region, c.SourceAmi, c.InstanceType, c.SSHUsername, c.SSHPort,
      text::FormatDuration(c.SSHTimeout.Nanoseconds), c.AMIName, c.VardexDebug, c.RawSSHTimeout);
}

// The map is sorted by region, so the text is stable: two images give
// "us-east-1:ami-1,us-west-2:ami-2", and none gives an empty string.
std::string Artifact::Id() {
  std::string out;
  for (const auto& [region, id] : amis_) {
    if (!out.empty()) out += ",";
    out += fmt::format("{}:{}", region, id);
  }
  return out;
}

std::string Artifact::String() {
  std::string lines;
  for (const auto& [region, id] : amis_) {
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("{}: {}", region, id);
  }
  return fmt::format("AMIs were created:\n\n{}", lines);
}

// A failure does not stop the loop, so the remaining images are still deregistered. One error is
// returned as it is, and only two or more are wrapped in a MultiError.
vardex::Error Artifact::Destroy() {
  std::vector<vardex::Error> errs;
  for (const auto& [region, id] : amis_) {
    // The artifact test looks for this exact text, so the two have to change together.
    base::Logf("Degistering image ID: {}", id);
    if (auto err = conn_->DeregisterImage(id).err) errs.push_back(err);
  }
  if (errs.empty()) return nullptr;
  if (errs.size() == 1) return errs.front();
  return std::make_shared<vardex::MultiError>(std::move(errs));
}

vardex::Error Builder::prepared(config& c, const std::vector<vardex::Value>&) {
  // The secret reaches no log line, whatever formats it.
  if (!c.SecretKey.empty()) base::RegisterSecret(c.SecretKey);

  // A port of 0 in the template cannot be told from a missing one, and both become 22.
  if (c.SSHPort == 0) c.SSHPort = kDefaultSSHPort;
  if (c.RawSSHTimeout.empty()) c.RawSSHTimeout = kDefaultSSHTimeout;

  std::vector<vardex::Error> errs;
  if (c.AccessKey.empty()) errs.push_back(vardex::MakeError("An access_key must be specified"));
  if (c.SecretKey.empty()) errs.push_back(vardex::MakeError("A secret_key must be specified"));
  if (c.SourceAmi.empty()) errs.push_back(vardex::MakeError("A source_ami must be specified"));
  if (c.InstanceType.empty()) errs.push_back(vardex::MakeError("An instance_type must be specified"));
  if (c.Region.empty()) {
    errs.push_back(vardex::MakeError("A region must be specified"));
  } else if (!aws::Regions.count(c.Region)) {
    errs.push_back(vardex::Errorf("Unknown region: {}", c.Region));
  }
  if (c.SSHUsername.empty()) errs.push_back(vardex::MakeError("An ssh_username must be specified"));
  c.SSHTimeout = 0;  // what it keeps when the text does not parse
  common::ParseDurationSetting(c.RawSSHTimeout, "ssh_timeout", c.SSHTimeout, errs);
  if (c.AMIName.empty()) {
    // Only the syntax is checked at this point; "vardex {{.CreateTime" fails for its unclosed
    // action.
    errs.push_back(vardex::MakeError("ami_name must be specified"));
  } else if (auto err = text::Template::Parse("ami", c.AMIName).err) {
    errs.push_back(vardex::Errorf("Failed parsing ami_name: {}", err->Error()));
  }
  if (auto err = common::Problems(std::move(errs))) return err;

  base::Logf("Config: {}", ConfigText(c));
  return nullptr;
}

vardex::Result<std::shared_ptr<vardex::Artifact>> Builder::run(const config& c, const stagerun::Bag& state,
                                                               std::shared_ptr<vardex::Cache>) {
  auto region = aws::Regions.find(c.Region);
  if (region == aws::Regions.end()) return {nullptr, vardex::MakeError("region not found")};
  auto conn = std::make_shared<ec2::EC2>(aws::Auth{c.AccessKey, c.SecretKey}, region->second);
  if (!seams_.endpoint.empty()) conn->SetEndpoint(seams_.endpoint);
  if (!seams_.caFile.empty()) conn->SetCAFile(seams_.caFile);
  auto cancel = std::make_shared<ec2::Cancellation>();
  state->Put(kEC2, conn);
  // Steps choose between two clients: calls through this one end when the build is cancelled,
  // while those through kEC2 go on.
  state->Put(kEC2Abortable, std::make_shared<ec2::EC2>(conn->WithCancel(cancel)));

  // The order matters: the instance is launched after its key pair and security group, provisioned
  // once SSH is connected, and stopped before the image is made.
  std::vector<std::shared_ptr<stagerun::Step>> steps = {
      std::make_shared<stepKeyPair>(),
      std::make_shared<stepSecurityGroup>(),
      std::make_shared<stepRunSourceInstance>(seams_.timing),
      std::make_shared<stepConnectSSH>(seams_.timing),
      std::make_shared<stepProvision>(),
      std::make_shared<stepStopInstance>(seams_.timing),
      std::make_shared<stepCreateAMI>(seams_.timing),
  };

  // A cancel cuts off the queries under way; the clean-ups use the plain client.
  runSteps(c, std::move(steps), state, [cancel] { cancel->Cancel(); });

  // The error is read first, so a run that failed after storing images still reports the failure.
  if (auto err = common::StoredError(state)) return {nullptr, err};
  auto amis = state->Lookup(kAmis);
  // No error and no images gives a null artifact with a null error, which the caller must be ready
  // for.
  if (!amis) return {nullptr, nullptr};
  return {std::make_shared<Artifact>(*amis, conn), nullptr};
}

}  // namespace amazonebs
