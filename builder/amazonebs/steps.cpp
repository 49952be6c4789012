// The key pair, security group, instance, stop and image steps.
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/log.h"
#include "builder/amazonebs/steps.h"
#include "builder/common/pause.h"
#include "text/duration.h"
#include "text/hex.h"
#include "text/strings.h"
#include "text/template.h"

namespace amazonebs {

using Clock = std::chrono::steady_clock;

std::shared_ptr<ec2::EC2> BagEC2Abortable(const stagerun::Bag& state) {
  auto conn = BagValue(state, kEC2Abortable);
  return conn ? conn : BagEC2(state);
}

// A cancel shows up in two forms: a request the abortable client cut off, or a WaitCancelled from
// waitForState, which saw the flag in the bag itself. The Run methods test for both before calling
// Fail, so that a cancel is not stored and shown as a build error.
bool IsInterrupted(const vardex::Error& err) {
  return ec2::IsCancelled(err) || std::dynamic_pointer_cast<const WaitCancelled>(err) != nullptr;
}

namespace {

// A cancelled run halts with nothing stored or shown; the run's result
// then depends on whether the image was recorded.
stagerun::StepAction Interrupted(const std::string& what) {
  base::Logf("Interrupt detected, quitting {}.", what);
  return stagerun::StepHalt;
}

// An answer that may not tell the truth about what the service did: the
// connection or the answer was lost, or the service failed on its side. A
// request that never went out did nothing.
bool OutcomeUnknown(const vardex::Error& err) {
  // Tested before the lines below, because an unsent request that carries no API error would
  // otherwise count as unknown.
  if (ec2::NotSent(err)) return false;
  auto api = ec2::AsApiError(err);
  // An error with no API answer, or a 503, gives true; a 400 is a definite refusal and gives
  // false. On true the steps keep the name or token they sent, so that Cleanup can look for what
  // may exist.
  return !api || api->StatusCode >= 500;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The instance of an answer, when the answer holds it.
const ec2::Instance* FindInstance(const ec2::InstancesResp& resp, const std::string& id) {
  // The result points into resp and is good only while resp lives; waitForState copies the record
  // before its answer goes out of scope.
  for (const auto& r : resp.Reservations)
    for (const auto& i : r.Instances)
      if (i.InstanceId == id) return &i;
  return nullptr;
}

}  // namespace

vardex::Result<std::string> TemporaryName() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {"", vardex::MakeError("reading random bytes for a resource name failed")};
  // Each mask keeps the low four bits and sets the high four: 0xab becomes 0x4b here and 0x2b in
  // the next line. Byte 6 supplies hex digits 13 and 14, byte 8 digits 17 and 18.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x0f) | 0x20);
  return {"vardex " + text::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b)), nullptr};
}

// The record passed in is judged before anything is queried: one already at target returns at
// once, and one in neither target nor pending fails without a request. Callers must therefore list
// in pending the state their record may still show, even if it is out of date.
vardex::Result<ec2::Instance> waitForState(const ec2::EC2& conn, ec2::Instance instance,
                                           const std::vector<std::string>& pending, const std::string& target,
                                           const WaitOptions& options) {
  base::Logf("Waiting for instance state to become: {}", target);
  auto deadline = Clock::now() + options.limit;
  while (instance.State.Name != target) {
    if (!Contains(pending, instance.State.Name)) {
      return {instance, vardex::Errorf("unexpected state '{}', wanted target '{}'",
                                       text::EscapeControls(instance.State.Name), target)};
    }
    // Catches a cancel that came before the wait began, so that no query is sent for it.
    if (options.cancelledWith && options.cancelledWith->Has(stagerun::kCancelled)) {
      return {instance, std::make_shared<WaitCancelled>()};
    }
    // The limit is looked at only between queries, after the target test: a last query that finds
    // the target still succeeds, and a wait can overrun by one query and one pause.
    if (Clock::now() >= deadline) {
      return {instance, vardex::Errorf("instance {} still '{}' after {}, wanted target '{}'", instance.InstanceId,
                                       text::EscapeControls(instance.State.Name),
                                       text::FormatDuration(std::chrono::nanoseconds(options.limit).count()), target)};
    }
    auto [resp, err] = conn.Instances({instance.InstanceId});
    if (err) return {instance, err};
    const ec2::Instance* found = FindInstance(resp, instance.InstanceId);
    if (!found) return {instance, vardex::Errorf("the answer holds no instance {}", instance.InstanceId)};
    instance = *found;
    // The pause comes before the new state is looked at, so a target just reached is returned one
    // pause later, and a cancel during that pause ends the wait as cancelled all the same.
    if (!options.cancelledWith) {
      common::PauseEvenIfCancelled(options.pause);
    } else if (common::PauseUnlessCancelled(options.cancelledWith, options.pause) == common::Paused::kCancelled) {
      return {instance, std::make_shared<WaitCancelled>()};
    }
  }
  return {instance, nullptr};
}

// ---- key pair ----

stagerun::StepAction stepKeyPair::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  ui->Say("Creating temporary keypair for this instance...");
  auto [name, name_err] = TemporaryName();
  if (name_err) return Fail(state, vardex::Errorf("Error creating temporary keypair: {}", name_err->Error()));
  base::Logf("temporary keypair name: {}", name);
  auto [resp, err] = BagEC2(state)->CreateKeyPair(name);
  if (err) {
    // After a definite refusal both names stay empty and Cleanup has nothing to delete.
    if (OutcomeUnknown(err)) unknownName_ = name;
    return Fail(state, vardex::Errorf("Error creating temporary keypair: {}", err->Error()));
  }
  keyName_ = name;
  state->Put(kKeyPair, name);
  // stepConnectSSH loads this key into its keychain, so this step has to run before it.
  state->Put(kPrivateKey, resp.KeyMaterial);
  return stagerun::StepContinue;
}

void stepKeyPair::Cleanup(const stagerun::Bag& state) {
  // A Run sets one of the two names at most: the known one after an answer, the other when the
  // outcome is in doubt.
  std::string name = keyName_.empty() ? unknownName_ : keyName_;
  if (name.empty()) return;
  auto ui = BagUi(state);
  ui->Say("Deleting temporary keypair...");
  // Deleting a key pair that does not exist succeeds.
  if (auto err = BagEC2(state)->DeleteKeyPair(name).err) {
    base::Logf("Error deleting key pair: {}", err->Error());
    ui->Error(fmt::format("Error cleaning up keypair. Please delete the key manually: {}", name));
  }
}

// ---- security group ----

stagerun::StepAction stepSecurityGroup::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  // The port opened in the group is the one the SSH step dials.
  if (auto err = common::CheckSSHPort(cfg->SSHPort)) return Fail(state, err);
  ui->Say("Creating temporary security group for this instance...");
  auto [name, name_err] = TemporaryName();
  if (name_err) return Fail(state, name_err);
  base::Logf("Temporary group name: {}", name);
  auto [group, err] = BagEC2(state)->CreateSecurityGroup(name, "Temporary group for Vardex");
  if (err) {
    if (OutcomeUnknown(err)) unknownName_ = name;
    // The bare text, stored too: a build whose group failed has failed.
    return Fail(state, err);
  }
  // Kept before the rule is added, so that Cleanup deletes the group even if authorizing fails or
  // is cancelled. The bag gets the id only once the rule is in place.
  groupId_ = group.Id;

  ui->Say("Authorizing SSH access on the temporary security group...");
  // A range of one port: with SSHPort 22 the rule covers TCP 22 to 22, from any IPv4 address.
  ec2::IPPerm perm{"tcp", cfg->SSHPort, cfg->SSHPort, {"0.0.0.0/0"}, {}};
  // This request may be cut off by a cancel, since its answer names nothing new to clean up: the
  // group's id is already held.
  if (auto auth_err = BagEC2Abortable(state)->AuthorizeSecurityGroup({groupId_, ""}, {perm}).err) {
    if (IsInterrupted(auth_err)) return Interrupted("authorizing SSH access");
    return Fail(state, vardex::Errorf("Error creating temporary security group: {}", auth_err->Error()));
  }
  state->Put(kSecurityGroupId, groupId_);
  return stagerun::StepContinue;
}

void stepSecurityGroup::Cleanup(const stagerun::Bag& state) {
  if (groupId_.empty() && unknownName_.empty()) return;
  auto ui = BagUi(state);
  auto conn = BagEC2(state);
  if (groupId_.empty()) {
    // The group may exist under its name; a missing one is no failure here.
    auto [resp, err] = conn->DeleteSecurityGroup({"", unknownName_});
    // Announced only after the deletion worked, because until then it is not known that there was
    // a group at all.
    if (!err) {
      ui->Say("Deleting temporary security group...");
      return;
    }
    auto api = ec2::AsApiError(err);
    if (api && api->Code == "InvalidGroup.NotFound") return;
    base::Logf("Error deleting security group: {}", err->Error());
    ui->Error(fmt::format("Error cleaning up security group. Please delete the group manually: {}", unknownName_));
    return;
  }
  ui->Say("Deleting temporary security group...");
  if (auto err = conn->DeleteSecurityGroup({groupId_, ""}).err) {
    base::Logf("Error deleting security group: {}", err->Error());
    ui->Error(fmt::format("Error cleaning up security group. Please delete the group manually: {}", groupId_));
  }
}

// ---- instance ----

stagerun::StepAction stepRunSourceInstance::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  ec2::RunInstances options;
  options.ImageId = cfg->SourceAmi;
  options.InstanceType = cfg->InstanceType;
  // The key pair's name and the group's id come from the two steps before, which must have stored
  // them.
  options.KeyName = BagValue(state, kKeyPair);
  options.SecurityGroups = {{BagValue(state, kSecurityGroupId), ""}};
  // Made before the launch, so that it is known here whatever becomes of the answer.
  auto [token, token_err] = ec2::ClientToken();
  if (token_err) return Fail(state, vardex::Errorf("Error launching source instance: {}", token_err->Error()));
  options.ClientToken = token;

  ui->Say("Launching a source AWS instance...");
  auto [resp, err] = BagEC2(state)->RunInstances(options);
  if (err) {
    if (OutcomeUnknown(err)) unknownToken_ = token;
    return Fail(state, vardex::Errorf("Error launching source instance: {}", err->Error()));
  }
  if (resp.Instances.empty()) {
    // An answer without an instance is treated like a lost one: Cleanup searches by the token.
    unknownToken_ = token;
    return Fail(state, vardex::MakeError("Error launching source instance: the answer holds no instance"));
  }
  // Set as soon as the launch is answered: each later way out of this method, by failure or by
  // cancel, leaves Cleanup an instance to terminate.
  instance_ = resp.Instances.front();
  base::Logf("instance id: {}", instance_->InstanceId);

  ui->Say("Waiting for instance to become ready...");
  WaitOptions wait{timing_.PollPause, timing_.InstanceWaitLimit, state};
  auto [latest, wait_err] = waitForState(*BagEC2Abortable(state), *instance_, {"pending"}, "running", wait);
  // Taken over before the error is looked at, since waitForState returns the last record seen with
  // an error too.
  instance_ = latest;
  if (wait_err) {
    if (IsInterrupted(wait_err)) return Interrupted("waiting for the instance");
    return Fail(state, vardex::Errorf("Error waiting for instance to become ready: {}", wait_err->Error()));
  }
  // stepConnectSSH dials this name, so a running instance without one is of no use to the steps
  // that follow.
  if (instance_->DNSName.empty()) {
    return Fail(state, vardex::Errorf("Error waiting for instance to become ready: instance {} has no public DNS name",
                                      instance_->InstanceId));
  }
  state->Put(kInstance, *instance_);
  return stagerun::StepContinue;
}

void stepRunSourceInstance::Cleanup(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto conn = BagEC2(state);
  std::vector<ec2::Instance> instances;
  if (instance_) {
    instances.push_back(*instance_);
  } else if (!unknownToken_.empty()) {
    // The launch may have happened: its token finds what it made.
    ec2::Filter filter;
    // The token is the only handle on a launch whose answer gave no instance id. No match leaves
    // the list empty, and Cleanup ends quietly.
    filter.Add("client-token", {unknownToken_});
    auto [resp, err] = conn->Instances({}, filter);
    if (err) {
      ui->Error(fmt::format("Error terminating instance, may still be around: {}", err->Error()));
      return;
    }
    for (const auto& r : resp.Reservations)
      for (const auto& i : r.Instances)
        if (i.State.Name != "terminated") instances.push_back(i);
  }
  if (instances.empty()) return;

  ui->Say("Terminating the source AWS instance...");
  std::vector<std::string> ids;
  for (const auto& i : instances) ids.push_back(i.InstanceId);
  if (auto err = conn->TerminateInstances(ids).err) {
    ui->Error(fmt::format("Error terminating instance, may still be around: {}", err->Error()));
    return;
  }
  // Runs after a cancel too: the group can only go once the instance has.
  WaitOptions wait{timing_.PollPause, timing_.InstanceWaitLimit, /*cancelledWith=*/nullptr};
  // The instances are waited for one after another, each with a limit of its own: two of them at a
  // limit of 10 minutes can take about 20. A failed wait is only logged, and the next instance
  // still gets its turn.
  for (const auto& i : instances) {
    auto result =
        waitForState(*conn, i, {"pending", "running", "shutting-down", "stopped", "stopping"}, "terminated", wait);
    if (result.err) base::Logf("Error waiting for instance {} to terminate: {}", i.InstanceId, result.err->Error());
  }
}

// ---- provision and stop ----

stagerun::StepAction stepStopInstance::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  // The stop request and the state queries share this client, so a cancel can cut off either.
  auto conn = BagEC2Abortable(state);
  auto instance = BagValue(state, kInstance);
  ui->Say("Stopping the source instance...");
  if (auto err = conn->StopInstances({instance.InstanceId}).err) {
    if (IsInterrupted(err)) return Interrupted("stopping the instance");
    return Fail(state, vardex::Errorf("Error stopping instance: {}", err->Error()));
  }
  ui->Say("Waiting for the instance to stop...");
  WaitOptions wait{timing_.PollPause, timing_.InstanceWaitLimit, state};
  // The record from the bag dates from the launch wait and still says "running", hence that state
  // among the pending ones: the first round goes on to a query. The newer record is dropped, and
  // the bag keeps the old one.
  if (auto err = waitForState(*conn, instance, {"running", "stopping"}, "stopped", wait).err) {
    if (IsInterrupted(err)) return Interrupted("waiting for the instance to stop");
    return Fail(state, vardex::Errorf("Error waiting for instance to stop: {}", err->Error()));
  }
  return stagerun::StepContinue;
}

// ---- image ----

stagerun::StepAction stepCreateAMI::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto cfg = BagConfig(state);
  auto instance = BagValue(state, kInstance);
  vardex::Value data = vardex::Value::object();
  // Seconds since the Unix epoch as text, offered to the AMIName template as CreateTime.
  data["CreateTime"] = std::to_string(static_cast<long long>(std::time(nullptr)));
  // Prepare has checked that it parses; a rendering error keeps the text so far.
  std::string name = text::Render("ami", cfg->AMIName, data).value;

  ui->Say(fmt::format("Creating the AMI: {}", name));
  // Sent through the plain client, so that a cancel does not lose the image id in the answer.
  auto [created, err] = BagEC2(state)->CreateImage({instance.InstanceId, name});
  if (err) {
    if (OutcomeUnknown(err)) unknownName_ = name;
    return Fail(state, vardex::Errorf("Error creating AMI: {}", err->Error()));
  }
  if (created.ImageId.empty()) {
    unknownName_ = name;
    return Fail(state, vardex::MakeError("Error creating AMI: the answer holds no image id"));
  }
  ui->Say(fmt::format("AMI: {}", created.ImageId));
  // Recorded before the wait, so the id stays in the bag if the wait fails or is cancelled.
  // unknownName_ is empty on this path, and Cleanup leaves the image alone.
  state->Put(kAmis, std::map<std::string, std::string>{{cfg->Region, created.ImageId}});

  ui->Say("Waiting for AMI to become ready...");
  auto conn = BagEC2Abortable(state);
  // This loop has no time limit: it ends when the image is available, in a state other than the
  // two waiting ones, on a failed query or an answer without the image, or on a cancel.
  while (true) {
    if (state->Has(stagerun::kCancelled)) return Interrupted("waiting for the AMI");
    auto [resp, query_err] = conn->Images({created.ImageId});
    if (query_err) {
      if (IsInterrupted(query_err)) return Interrupted("waiting for the AMI");
      return Fail(state, vardex::Errorf("Error querying images: {}", query_err->Error()));
    }
    const ec2::Image* image = nullptr;
    for (const auto& i : resp.Images)
      if (i.Id == created.ImageId) image = &i;
    if (!image)
      return Fail(state, vardex::Errorf("Error querying images: the answer holds no image {}", created.ImageId));
    // Looked at before the pause, so an available image ends the step without a further delay.
    if (image->State == "available") return stagerun::StepContinue;
    if (image->State != "pending" && image->State != "transient") {
      return Fail(state, vardex::Errorf("Error waiting for AMI to become ready: unexpected state '{}', wanted target "
                                        "'available'",
                                        text::EscapeControls(image->State)));
    }
    if (common::PauseUnlessCancelled(state, timing_.PollPause) == common::Paused::kCancelled) {
      return Interrupted("waiting for the AMI");
    }
  }
}

void stepCreateAMI::Cleanup(const stagerun::Bag& state) {
  if (unknownName_.empty()) return;
  auto conn = BagEC2(state);
  ec2::Filter filter;
  filter.Add("name", {unknownName_});
  auto [resp, err] = conn->Images({}, filter);
  // The one err serves the query and the deregistrations, so the report below covers both. The
  // first image that cannot be removed ends the loop; an empty answer counts as success.
  if (!err) {
    for (const auto& image : resp.Images) {
      base::Logf("Degistering image ID: {}", image.Id);
      err = conn->DeregisterImage(image.Id).err;
      if (err) break;
    }
  }
  if (err) {
    base::Logf("Error removing image {}: {}", unknownName_, err->Error());
    BagUi(state)->Error(fmt::format("Error cleaning up AMI. Please deregister it manually: {}", unknownName_));
  }
}

}  // namespace amazonebs
