// Whole runs of the builder against the EC2 stand-in, with a real sshd as
// the instance: the happy path, failures and cancels of every call, and
// the edge cases of the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/log.h"
#include "base/socket.h"
#include "base/thread.h"
#include "builder/amazonebs/builder.h"
#include "builder/amazonebs/steps.h"
#include "testing/ec2/ec2_stand_in.h"
#include "testing/sshd/sshd.h"
#include "testing/util/fake_guest.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"

namespace amazonebs {
namespace {

using namespace std::chrono_literals;

using RecordingUi = vtest::RecordingUi;

// Turns a lambda into a provisioning hook and keeps the names it was called with. Run executes on
// the builder's thread, so a test reads events only after RunBuild has returned, which joins that
// thread.
class FuncHook : public vardex::Hook {
 public:
  using Fn = std::function<vardex::Error(std::shared_ptr<vardex::Communicator>)>;
  explicit FuncHook(Fn fn) : fn_(std::move(fn)) {}
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui>, std::shared_ptr<vardex::Communicator> comm,
                    const vardex::Value&) override {
    // The name is recorded before the lambda runs, so an event is present even when the lambda
    // reports an error.
    events.push_back(name);
    return fn_(comm);
  }
  std::vector<std::string> events;

 private:
  Fn fn_;
};

// The SSH cells' port: closed, closing every connection at once, or
// taking connections and never answering.
using FakeSSHPort = vtest::FakeGuest;

using vtest::Eventually;

// Finds the first call of the action and returns its position, or -1 if it was not made. Callers
// must test for -1 before comparing positions, since -1 would sort before a real call. For a
// repeated action such as DescribeInstances only the first one counts.
int JournalIndex(const std::vector<vtest::Ec2Call>& journal, const std::string& action) {
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].action == action) return static_cast<int>(i);
  return -1;
}

// What a run gave back. If Prepare fails, all fields keep their defaults, so a null err alone does
// not prove that a run took place.
struct Outcome {
  std::shared_ptr<vardex::Artifact> artifact;
  vardex::Error err;
  // Length of the journal taken on the builder's thread right after Run returned. ExpectCleanedUp
  // compares it with a later length to detect stray requests.
  size_t requests_at_return = 0;
};

class AmazonEBSRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sshd, err] = vtest::Sshd::Start();
    // A fatal failure here makes gtest skip the test body but still call TearDown, with sshd_ left
    // null.
    ASSERT_EQ(err, nullptr) << vardex::ErrorText(err) << " (run scripts/install-deps as root)";
    sshd_ = std::move(sshd);
  }

  std::unique_ptr<vtest::Ec2StandIn> NewStandIn(std::string dns_name = "127.0.0.1") {
    vtest::Ec2StandIn::Options options;
    options.authorized_keys = sshd_->AuthorizedKeysPath();
    options.dns_name = dns_name;
    auto stand_in = std::make_unique<vtest::Ec2StandIn>(options);
    // This id must match source_ami in Config. Tests that count images have to leave the seeded
    // one out.
    stand_in->AddSourceImage("ami-source");
    return stand_in;
  }

  vardex::Value Config(const vtest::Ec2StandIn& stand_in, int port = 0) {
    return {{"access_key", stand_in.options().access_key},
            {"secret_key", stand_in.options().secret_key},
            {"region", "us-east-1"},
            {"source_ami", "ami-source"},
            {"instance_type", "m1.small"},
            {"ssh_username", vtest::kSshdUser},
            {"ssh_port", port ? port : sshd_->Port()},
            {"ssh_timeout", "20s"},
            {"ami_name", "vardex-test {{.CreateTime}}"}};
  }

  // Short pauses keep the many runs quick. The 10s instance limit is far above the 20ms poll
  // pause, so a slow machine does not fail a normal wait; tests that need the limit itself shorten
  // it.
  static Timing Fast() {
    Timing t;
    t.PollPause = 20ms;
    t.InstanceWaitLimit = 10s;
    t.DialPause = 50ms;
    return t;
  }

  // Prepares and runs a builder; while it runs, `during` may cancel it.
  Outcome RunBuild(vtest::Ec2StandIn& stand_in, const vardex::Value& cfg, std::shared_ptr<vardex::Hook> hook,
                   const std::function<void(Builder&)>& during = {}, Timing timing = Fast()) {
    Builder builder(Seams{timing, stand_in.Endpoint(), stand_in.CAFile()});
    Outcome out;
    // This function returns a value, so gtest's ASSERT macros, which need a void function, cannot
    // be used; failures are added by hand and the function goes on or returns.
    if (auto err = builder.Prepare({cfg, {{"vardex_debug", false}}})) {
      ADD_FAILURE() << err->Error();
      return out;
    }
    // Run blocks until the build ends, so it gets its own thread and `during` can act on the
    // builder meanwhile from the test's thread. Writing to out there is no race, because out is
    // read only after run.get().
    auto run = std::async(std::launch::async, [&] {
      auto result = builder.Run(ui_, hook, nullptr);
      out.requests_at_return = stand_in.Journal().size();
      return result;
    });
    // A failed ASSERT inside `during` leaves just that lambda; the run is still waited for below.
    if (during) during(builder);
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      stand_in.Stop();
    }
    auto result = run.get();
    out.artifact = result.value;
    out.err = result.err;
    return out;
  }

  // Provisions nothing, but fails the run if no communicator was handed over, so a run that passes
  // has also shown that the SSH step delivered one.
  std::shared_ptr<FuncHook> NoopHook() {
    return std::make_shared<FuncHook>([](std::shared_ptr<vardex::Communicator> comm) -> vardex::Error {
      if (!comm) return vardex::MakeError("no communicator");
      return nullptr;
    });
  }

  // What every run leaves: nothing temporary, clean-ups in reverse order,
  // no request after the run returned, every request signed.
  void ExpectCleanedUp(vtest::Ec2StandIn& stand_in, const Outcome& out) {
    // Images are left out on purpose, since one may be the product of the run; callers check them
    // where it matters.
    auto alive = stand_in.Living();
    EXPECT_TRUE(alive.key_pairs.empty() && alive.groups.empty() && alive.instances.empty()) << alive.String();
    // Gives a request still on its way time to reach the journal before the lengths are compared.
    std::this_thread::sleep_for(100ms);
    auto journal = stand_in.Journal();
    EXPECT_EQ(journal.size(), out.requests_at_return) << "a request came after the run returned";
    for (const auto& call : journal) EXPECT_TRUE(call.authorized) << call.action;
    int terminate = JournalIndex(journal, "TerminateInstances");
    int group = JournalIndex(journal, "DeleteSecurityGroup");
    int key = JournalIndex(journal, "DeleteKeyPair");
    // Each pair is compared only if both calls were made: a run that fails at CreateKeyPair, for
    // example, may have no instance to terminate.
    if (terminate >= 0 && group >= 0) {
      EXPECT_LT(terminate, group);
    }
    if (group >= 0 && key >= 0) {
      EXPECT_LT(group, key);
    }
    // Needed beside the two checks above, which say nothing about this pair when no group was
    // deleted.
    if (terminate >= 0 && key >= 0) {
      EXPECT_LT(terminate, key);
    }
    // The headlines are checked apart from the requests, as the user could be told of the steps in
    // another order than they were sent.
    int say_terminate = ui_->Index("say: Terminating the source AWS instance...");
    int say_group = ui_->Index("say: Deleting temporary security group...");
    int say_key = ui_->Index("say: Deleting temporary keypair...");
    if (say_terminate >= 0 && say_group >= 0) {
      EXPECT_LT(say_terminate, say_group);
    }
    if (say_group >= 0 && say_key >= 0) {
      EXPECT_LT(say_group, say_key);
    }
    EXPECT_FALSE(ui_->Contains(stand_in.options().secret_key));
    // The request for a manual clean-up must not appear when everything was removed.
    EXPECT_FALSE(ui_->Contains("Please delete"));
  }

  void TearDown() override {
    // The daemon's log is printed only for a failed test; sshd_ is null if SetUp could not start
    // it.
    if (HasFailure() && sshd_) std::cerr << "sshd log:\n" << sshd_->Log();
  }

  std::unique_ptr<vtest::Sshd> sshd_;
  // Tests that loop over cases replace it for each one; otherwise lines of an earlier case would
  // satisfy or break the checks of the next.
  std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
};

// A port outside 1-65535 ends the build before the group opens it; the SSH
// step on its own refuses it too, and dials nothing.
TEST_F(AmazonEBSRun, AnSSHPortOutsideTheRangeIsNeitherOpenedNorDialled) {
  // One value on each side of the range. The dialer takes a uint16_t, in which 70000 would become
  // 4464 and -1 would become 65535, both usable ports, so the check has to come before the
  // narrowing.
  for (int port : {70000, -1}) {
    SCOPED_TRACE(port);
    ui_ = std::make_shared<RecordingUi>();
    std::string want = fmt::format("ssh_port {} is not between 1 and 65535", port);
    auto stand_in = NewStandIn();
    auto out = RunBuild(*stand_in, Config(*stand_in, port), NoopHook());
    EXPECT_EQ(vardex::ErrorText(out.err), want);
    EXPECT_EQ(out.artifact, nullptr);
    EXPECT_TRUE(ui_->Contains("error: " + want));
    auto journal = stand_in->Journal();
    // The key pair is not in this list: the run may already have made one, and ExpectCleanedUp
    // sees to it that it is gone.
    for (const char* action : {"CreateSecurityGroup", "AuthorizeSecurityGroupIngress", "RunInstances"})
      EXPECT_EQ(JournalIndex(journal, action), -1) << action;
    ExpectCleanedUp(*stand_in, out);

    int dials = 0;
    // Second half: the step alone, without the builder's earlier steps that would have ended the
    // run. The counting dialer would make a real connection, so a missed check shows up as a dial.
    stepConnectSSH step(Fast(), [&dials](const std::string& host, uint16_t p) {
      ++dials;
      return base::Socket::Dial(host, p);
    });
    auto state = std::make_shared<stagerun::StateBag>();
    auto cfg = std::make_shared<config>();
    cfg->SSHUsername = vtest::kSshdUser;
    cfg->SSHPort = port;
    cfg->SSHTimeout = confbind::Duration(2'000'000'000);
    ec2::Instance instance;
    instance.DNSName = "127.0.0.1";
    // The bag holds just what the step reads up to the port check; no private key is put in,
    // unlike in LateConnectionIsClosed.
    state->Put(kConfig, cfg);
    state->Put(kUi, std::static_pointer_cast<vardex::Ui>(ui_));
    state->Put(kInstance, instance);
    EXPECT_EQ(step.Run(state), stagerun::StepHalt);
    step.Cleanup(state);
    // The step must store the same words as the whole run reports, so both paths are held to one
    // message.
    EXPECT_EQ(vardex::ErrorText(common::StoredError(state)), want);
    EXPECT_EQ(dials, 0);
  }
}

// The reference run: it fixes the exact headlines, the parameters sent to the service, the
// artifact's text and the log lines. A change to any user-visible wording has to be made here too.
TEST_F(AmazonEBSRun, BuildsAnImageAndRemovesEveryTemporaryResource) {
  auto stand_in = NewStandIn();
  std::string output;
  auto hook = std::make_shared<FuncHook>([&](std::shared_ptr<vardex::Communicator> comm) -> vardex::Error {
    auto cmd = std::make_shared<vardex::RemoteCmd>();
    // The $(id -un) is expanded by the remote shell, so the output shows which user the command
    // really ran as.
    cmd->Command = "echo provisioned by $(id -un)";
    auto sink = std::make_shared<vardex::StringSink>();
    cmd->Stdout = sink;
    if (auto err = comm->Start(cmd)) return err;
    // ExitStatus and the sink are read only after Wait, as Start returns before the command has to
    // be finished.
    cmd->Wait();
    output = sink->Data();
    return cmd->ExitStatus == 0 ? nullptr : vardex::MakeError("exit status");
  });
  // Must exist before the run starts in order to hold its lines.
  vtest::LogCapture log;
  // The two times bracket the run. The image name carries its creation time in Unix seconds, which
  // must fall between them, both ends included.
  auto before = std::time(nullptr);
  auto out = RunBuild(*stand_in, Config(*stand_in), hook);
  auto after = std::time(nullptr);
  ASSERT_EQ(out.err, nullptr) << out.err->Error();
  ASSERT_NE(out.artifact, nullptr);
  // The echo command writes a bare line feed; the carriage return is what a pseudo-terminal on the
  // remote side adds.
  EXPECT_EQ(output, std::string("provisioned by ") + vtest::kSshdUser + "\r\n");
  EXPECT_EQ(hook->events, std::vector<std::string>{"vardex_provision"});

  auto images = stand_in->Images();
  std::vector<vtest::Ec2StandIn::Image> made;
  for (const auto& i : images)
    if (!i.seeded) made.push_back(i);
  // Fatal, because made[0] is used from here on.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].state, "available");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made[0].name, m, std::regex("vardex-test (\\d+)"))) << made[0].name;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);
  EXPECT_EQ(out.artifact->Id(), "us-east-1:" + made[0].id);
  EXPECT_EQ(out.artifact->String(), "AMIs were created:\n\nus-east-1: " + made[0].id);

  // The headlines, in order.
  std::vector<std::string> says;
  // rfind with position 0 is a prefix test, and 5 is the length of "say: ". Other kinds of lines
  // are skipped.
  for (const auto& l : ui_->Lines())
    if (l.rfind("say: ", 0) == 0) says.push_back(l.substr(5));
  // Compared as a whole, so an extra, missing or swapped headline fails. The last three belong to
  // the clean-up and run in reverse order of creation, after the image is ready.
  std::vector<std::string> want = {"Creating temporary keypair for this instance...",
                                   "Creating temporary security group for this instance...",
                                   "Authorizing SSH access on the temporary security group...",
                                   "Launching a source AWS instance...",
                                   "Waiting for instance to become ready...",
                                   "Connecting to the instance via SSH...",
                                   "Stopping the source instance...",
                                   "Waiting for the instance to stop...",
                                   "Creating the AMI: " + made[0].name,
                                   "AMI: " + made[0].id,
                                   "Waiting for AMI to become ready...",
                                   "Terminating the source AWS instance...",
                                   "Deleting temporary security group...",
                                   "Deleting temporary keypair..."};
  EXPECT_EQ(says, want);
  for (const auto& l : ui_->Lines()) EXPECT_EQ(l.rfind("error: ", 0), std::string::npos) << l;

  // Temporary names, the SSH rule and the launch as sent.
  auto key = stand_in->Calls("CreateKeyPair").at(0).params.at("KeyName");
  auto group = stand_in->Calls("CreateSecurityGroup").at(0).params.at("GroupName");
  // Twelve hex digits, a 4, three digits, a 2 and fifteen digits make 32. A standard version 4
  // UUID has 8, 9, a or b in the 17th place, where this pattern wants 2, so names from a stock
  // UUID generator would not match.
  std::regex name_re("vardex [0-9a-f]{12}4[0-9a-f]{3}2[0-9a-f]{15}");
  EXPECT_TRUE(std::regex_match(key, name_re)) << key;
  EXPECT_TRUE(std::regex_match(group, name_re)) << group;
  EXPECT_NE(key, group);
  EXPECT_EQ(stand_in->Calls("CreateSecurityGroup").at(0).params.at("GroupDescription"), "Temporary group for Vardex");
  auto auth = stand_in->Calls("AuthorizeSecurityGroupIngress").at(0).params;
  EXPECT_EQ(auth.at("IpPermissions.1.IpProtocol"), "tcp");
  // Both ends of the range are the configured port, so the rule opens that one port and no others.
  EXPECT_EQ(auth.at("IpPermissions.1.FromPort"), std::to_string(sshd_->Port()));
  EXPECT_EQ(auth.at("IpPermissions.1.ToPort"), std::to_string(sshd_->Port()));
  EXPECT_EQ(auth.at("IpPermissions.1.IpRanges.1.CidrIp"), "0.0.0.0/0");
  auto launch = stand_in->Calls("RunInstances").at(0).params;
  EXPECT_EQ(launch.at("KeyName"), key);
  // Ties three calls together: the group that was opened for SSH is the one the instance is
  // launched in, and further down the one deleted.
  EXPECT_EQ(launch.at("SecurityGroupId.1"), auth.at("GroupId"));
  EXPECT_EQ(launch.at("MinCount"), "1");
  EXPECT_EQ(launch.at("MaxCount"), "1");
  EXPECT_EQ(stand_in->Calls("DeleteKeyPair").at(0).params.at("KeyName"), key);
  EXPECT_EQ(stand_in->Calls("DeleteSecurityGroup").at(0).params.at("GroupId"), auth.at("GroupId"));

  EXPECT_TRUE(log.Has("temporary keypair name: " + key));
  EXPECT_TRUE(log.Has("Temporary group name: " + group));
  // The 20s comes from ssh_timeout in Config.
  EXPECT_TRUE(log.Has("Waiting up to 20s for SSH connection"));
  EXPECT_TRUE(log.Contains("Opening TCP conn for SSH to 127.0.0.1:" + std::to_string(sshd_->Port()) + " (attempt 1)"));
  EXPECT_TRUE(log.Has("Waiting for instance state to become: running"));
  EXPECT_TRUE(log.Has("Waiting for instance state to become: stopped"));
  EXPECT_TRUE(log.Has("Waiting for instance state to become: terminated"));
  ExpectCleanedUp(*stand_in, out);
  // Living() does not list the seeded source image, so exactly the new one remains.
  EXPECT_EQ(stand_in->Living().images, std::vector<std::string>{made[0].id});
}

// Every EC2 call of the run and the SSH wait, each with an error answer, a
// dropped connection, an answer lost after the service acted, and a cancel
// while the call is held.
TEST_F(AmazonEBSRun, FailAndCancelMatrix) {
  enum class Fault { kError, kDrop, kLost, kCancel };
  struct Call {
    std::string action;
    int n;
    // An empty prefix matches any text, so for CreateSecurityGroup the position check alone proves
    // nothing; the error case is still held to the injected message.
    std::string prefix;  // of the stored error; empty for the bare text
    // False for the four calls that create a resource: there the cancel waits for the answer, and
    // the run then cleans up with what it learned from it.
    bool aborts;         // a cancel cuts the held request off
    bool image_made;     // CreateImage was answered before this call
  };
  const std::vector<Call> calls = {
      {"CreateKeyPair", 1, "Error creating temporary keypair: ", false, false},
      {"CreateSecurityGroup", 1, "", false, false},
      {"AuthorizeSecurityGroupIngress", 1, "Error creating temporary security group: ", true, false},
      {"RunInstances", 1, "Error launching source instance: ", false, false},
      {"DescribeInstances", 1, "Error waiting for instance to become ready: ", true, false},
      {"StopInstances", 1, "Error stopping instance: ", true, false},
      {"DescribeInstances", 2, "Error waiting for instance to stop: ", true, false},
      {"CreateImage", 1, "Error creating AMI: ", false, false},
      {"DescribeImages", 1, "Error querying images: ", true, true},
  };
  const std::pair<Fault, const char*> faults[] = {{Fault::kError, "error answer"},
                                                  {Fault::kDrop, "dropped connection"},
                                                  {Fault::kLost, "answer lost after acting"},
                                                  {Fault::kCancel, "cancel while held"}};

  for (const auto& call : calls) {
    for (const auto& [fault, fault_name] : faults) {
      SCOPED_TRACE(call.action + " #" + std::to_string(call.n) + ", " + fault_name);
      ui_ = std::make_shared<RecordingUi>();
      auto stand_in = NewStandIn();
      // Fresh for each cell, since the wait for the cancel line below would otherwise be met by an
      // earlier cell's line.
      vtest::LogCapture log;
      switch (fault) {
        case Fault::kError:
          stand_in->Script(call.action, call.n, vtest::Ec2Reply::Error(500, "InternalError", "injected failure"));
          break;
        case Fault::kDrop:
          stand_in->Script(call.action, call.n, vtest::Ec2Reply::Drop());
          break;
        case Fault::kLost:
          stand_in->Script(call.action, call.n, vtest::Ec2Reply::LoseAnswer());
          break;
        case Fault::kCancel:
          stand_in->Script(call.action, call.n, vtest::Ec2Reply::Hold());
          break;
      }
      std::function<void(Builder&)> during;
      if (fault == Fault::kCancel) {
        during = [&](Builder& builder) {
          // Waits until the request has arrived and is held, so the cancel strikes in exactly this
          // call and not before or after it.
          ASSERT_TRUE(stand_in->WaitForHeld(call.action, call.n, 30s));
          // Cancel blocks until the run has ended. For a call that is not cut off this happens
          // only after Release, so calling it on this thread would leave nobody to release the
          // request.
          auto cancel = std::async(std::launch::async, [&] { builder.Cancel(); });
          if (call.aborts) {
            // The held query is cut off: the cancel ends without its answer.
            EXPECT_EQ(cancel.wait_for(15s), std::future_status::ready);
          } else {
            // The cancel must be registered before the answer is let go; otherwise the run could
            // move on to the next step first. The log line and the short sleep make sure of that
            // order.
            ASSERT_TRUE(log.WaitFor("Cancelling the step runner..."));
            std::this_thread::sleep_for(100ms);
          }
          stand_in->Release(call.action, call.n);
          EXPECT_EQ(cancel.wait_for(30s), std::future_status::ready);
        };
      }
      auto out = RunBuild(*stand_in, Config(*stand_in), NoopHook(), during);

      // The image exists only when its creation was answered.
      bool image = call.image_made || (fault == Fault::kCancel && call.action == "CreateImage");
      if (fault == Fault::kCancel) {
        // A cancelled run is not a failed one: it returns no error, and an artifact only if the
        // image was already made.
        EXPECT_EQ(out.err, nullptr) << vardex::ErrorText(out.err);
        EXPECT_EQ(out.artifact != nullptr, image);
      } else {
        ASSERT_NE(out.err, nullptr);
        EXPECT_EQ(out.err->Error().rfind(call.prefix, 0), 0u) << out.err->Error();
        // Only the error answer has a known text, in the form "message (code)". For a drop or a
        // lost answer the words come from the transport, so just the prefix is checked.
        if (fault == Fault::kError) {
          EXPECT_NE(out.err->Error().find("injected failure (InternalError)"), std::string::npos);
        }
        EXPECT_TRUE(ui_->Contains("error: " + out.err->Error()));
        EXPECT_EQ(out.artifact, nullptr);
      }
      // After a failed DescribeImages one image is left although the artifact is null, because its
      // creation had been answered.
      EXPECT_EQ(stand_in->Living().images.size(), image ? 1u : 0u) << stand_in->Living().String();
      if (out.artifact) {
        EXPECT_EQ(out.artifact->Id(), "us-east-1:" + stand_in->Living().images.at(0));
      }
      ExpectCleanedUp(*stand_in, out);
    }
  }

  // The SSH wait: nothing listening, a port that hangs up, and a cancel
  // while the instance takes the connection and never answers.
  struct SSHCell {
    const char* name;
    FakeSSHPort::Mode mode;
    std::string error;  // prefix; empty: cancelled
  } ssh_cells[] = {
      {"SSH wait, nothing listening", FakeSSHPort::Mode::kClosed, "Timeout waiting for SSH to become available."},
      {"SSH wait, connection dropped", FakeSSHPort::Mode::kCloseAtOnce, "Error connecting to SSH: "},
      {"SSH wait, cancel while the handshake is held", FakeSSHPort::Mode::kSilent, ""},
  };
  for (const auto& cell : ssh_cells) {
    SCOPED_TRACE(cell.name);
    ui_ = std::make_shared<RecordingUi>();
    auto stand_in = NewStandIn();
    FakeSSHPort port(cell.mode);
    vardex::Value cfg = Config(*stand_in, port.Port());
    // Keeps the cell with nothing listening short, as it has to run into the timeout.
    cfg["ssh_timeout"] = "1s";
    std::function<void(Builder&)> during;
    if (cell.error.empty()) {
      // Far above the 5s allowed for the cancel, so the timeout cannot be what ended the wait.
      cfg["ssh_timeout"] = "60s";
      during = [&](Builder& builder) {
        // An accepted connection means the dial is over and the step is waiting in the handshake,
        // which is the place the cancel has to interrupt.
        ASSERT_TRUE(Eventually([&] { return port.Accepted() > 0; }, 30s));
        auto start = std::chrono::steady_clock::now();
        builder.Cancel();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      };
    }
    auto out = RunBuild(*stand_in, cfg, NoopHook(), during);
    if (cell.error.empty()) {
      EXPECT_EQ(out.err, nullptr) << vardex::ErrorText(out.err);
    } else {
      ASSERT_NE(out.err, nullptr);
      EXPECT_EQ(out.err->Error().rfind(cell.error, 0), 0u) << out.err->Error();
    }
    EXPECT_EQ(out.artifact, nullptr);
    EXPECT_TRUE(stand_in->Living().images.empty());
    ExpectCleanedUp(*stand_in, out);
  }
}

// A request that never left (connection refused, certificate refused) made
// nothing: there is nothing to remove and no manual clean-up to ask for.
TEST_F(AmazonEBSRun, ARequestThatNeverLeftAsksForNoCleanUp) {
  // Shared by both cases, so the empty journal at the end covers the two of them.
  auto stand_in = NewStandIn();
  vtest::FakeGuest closed(vtest::FakeGuest::Mode::kClosed);
  struct Case {
    const char* name;
    std::string endpoint, ca_file;
  } cases[] = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed.Port()), stand_in->CAFile()},
      // The system's trust store, which lacks the stand-in's authority.
      {"certificate refused", stand_in->Endpoint(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_ = std::make_shared<RecordingUi>();
    Builder builder(Seams{Fast(), c.endpoint, c.ca_file});
    ASSERT_EQ(builder.Prepare({Config(*stand_in), {{"vardex_debug", false}}}), nullptr);
    auto result = builder.Run(ui_, NoopHook(), nullptr);
    ASSERT_NE(result.err, nullptr);
    // Creating the key pair is the first request of a run, so that is where an unreachable service
    // shows.
    EXPECT_EQ(result.err->Error().rfind("Error creating temporary keypair: ", 0), 0u) << result.err->Error();
    // With a lost answer the key pair might exist and has to be removed; here the failure itself
    // shows that nothing was sent, so not even the headline may appear.
    EXPECT_FALSE(ui_->Contains("Deleting temporary keypair..."));
    EXPECT_FALSE(ui_->Contains("Please delete"));
  }
  EXPECT_TRUE(stand_in->Journal().empty());
}

// Answers the run must not trust, and the states that end a wait.
TEST_F(AmazonEBSRun, AnswersAndStatesThatEndTheRun) {
  // One row per ending. The defaults at the end let most rows stop after the error text.
  struct Case {
    const char* name;
    std::function<void(vtest::Ec2StandIn&)> arrange;
    // Only a prefix: ids differ between runs, so a text such as "instance i-" stops where the id
    // goes on.
    std::string error;
    std::string dns_name = "127.0.0.1";
    Timing timing = Fast();
    bool image_removed = false;  // an image was made and must be gone again
  };
  // A served call whose answer names its resource with a quote and line
  // feeds after the real id's prefix.
  auto hostile = [](const std::string& element) {
    return vtest::Ec2Reply::Rewrite([element](std::string body) {
      const std::string open = "<" + element + ">";
      auto at = body.find(open);
      if (at != std::string::npos) body.insert(at + open.size(), "x\"\nsystem(\"id\")\nBuild 'x' finished.\n");
      return body;
    });
  };
  Timing short_limit = Fast();
  // Only for the instance that stays pending. With 20ms pauses, 300ms leaves room for about 15
  // queries instead of a 10s wait.
  short_limit.InstanceWaitLimit = 300ms;
  // A list of states is stepped through and its last entry stays in force, which is why
  // {"pending"} alone never ends. Refused ids are expected in double quotes with inner quotes and
  // line feeds escaped; states stand in single quotes with just the line feeds escaped.
  std::vector<Case> cases = {
      {"instance goes from pending to terminated",
       [](vtest::Ec2StandIn& s) {
         s.SetLaunchStates({"pending", "terminated"});
       },
       "Error waiting for instance to become ready: unexpected state 'terminated', wanted target 'running'"},
      {"instance never leaves pending", [](vtest::Ec2StandIn& s) { s.SetLaunchStates({"pending"}); },
       "Error waiting for instance to become ready: instance i-", "127.0.0.1", short_limit},
      {"running instance without a public DNS name", [](vtest::Ec2StandIn&) {},
       "Error waiting for instance to become ready: instance i-", ""},
      {"launch answer without an instance",
       [](vtest::Ec2StandIn& s) {
         s.Script("RunInstances", 1,
                  vtest::Ec2Reply::Answer(200, "<RunInstancesResponse><instancesSet/></RunInstancesResponse>"));
       },
       "Error launching source instance: the answer holds no instance"},
      {"instance query answer without the instance",
       [](vtest::Ec2StandIn& s) {
         s.Script(
             "DescribeInstances", 1,
             vtest::Ec2Reply::Answer(200, "<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>"));
       },
       "Error waiting for instance to become ready: the answer holds no instance i-"},
      {"image query answer without the image",
       [](vtest::Ec2StandIn& s) {
         s.Script("DescribeImages", 1,
                  vtest::Ec2Reply::Answer(200, "<DescribeImagesResponse><imagesSet/></DescribeImagesResponse>"));
       },
       "Error querying images: the answer holds no image ami-"},
      {"image that fails",
       [](vtest::Ec2StandIn& s) {
         s.SetImageStates({"pending", "failed"});
       },
       "Error waiting for AMI to become ready: unexpected state 'failed', wanted target 'available'"},
      {"group creation refused",
       [](vtest::Ec2StandIn& s) {
         s.Script("CreateSecurityGroup", 1, vtest::Ec2Reply::Error(400, "InvalidGroup.Duplicate", "taken"));
       },
       "taken (InvalidGroup.Duplicate)"},
      {"launch answer with a hostile instance id",
       [&](vtest::Ec2StandIn& s) { s.Script("RunInstances", 1, hostile("instanceId")); },
       "Error launching source instance: invalid instanceId in the EC2 answer: \"x\\\"\\nsystem(\\\"id\\\")"},
      {"group answer with a hostile group id",
       [&](vtest::Ec2StandIn& s) { s.Script("CreateSecurityGroup", 1, hostile("groupId")); },
       "invalid groupId in the EC2 answer: \"x\\\""},
      {"instance query answer with a hostile DNS name",
       [&](vtest::Ec2StandIn& s) { s.Script("DescribeInstances", 1, hostile("dnsName")); },
       "Error waiting for instance to become ready: invalid dnsName in the EC2 answer: \"x\\\""},
      {"image answer with a hostile image id",
       [&](vtest::Ec2StandIn& s) { s.Script("CreateImage", 1, hostile("imageId")); },
       "Error creating AMI: invalid imageId in the EC2 answer: \"x\\\"", "127.0.0.1", Fast(), true},
      {"instance state with control characters",
       [&](vtest::Ec2StandIn& s) { s.Script("DescribeInstances", 2, hostile("name")); },
       "Error waiting for instance to stop: unexpected state 'x\"\\nsystem(\"id\")\\nBuild 'x' finished.\\n"},
      {"image state with control characters",
       [&](vtest::Ec2StandIn& s) { s.Script("DescribeImages", 1, hostile("imageState")); },
       "Error waiting for AMI to become ready: unexpected state 'x\"\\nsystem(\"id\")\\nBuild 'x' finished.\\n"},
      {"SSH rule refused",
       [](vtest::Ec2StandIn& s) {
         s.Script("AuthorizeSecurityGroupIngress", 1,
                  vtest::Ec2Reply::Error(400, "InvalidPermission.Malformed", "bad"));
       },
       "Error creating temporary security group: bad (InvalidPermission.Malformed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_ = std::make_shared<RecordingUi>();
    auto stand_in = NewStandIn(c.dns_name);
    c.arrange(*stand_in);
    vtest::LogCapture log;
    auto out = RunBuild(*stand_in, Config(*stand_in), NoopHook(), {}, c.timing);
    ASSERT_NE(out.err, nullptr);
    EXPECT_EQ(out.err->Error().rfind(c.error, 0), 0u) << out.err->Error();
    EXPECT_TRUE(ui_->Contains("error: " + out.err->Error()));
    EXPECT_EQ(out.artifact, nullptr);
    // An empty host would leave this gap before the colon, so the check shows that no dial was
    // made without an address.
    EXPECT_FALSE(log.Contains("Opening TCP conn for SSH to :"));
    // Nothing from an answer starts a line of its own.
    EXPECT_EQ(out.err->Error().find('\n'), std::string::npos) << out.err->Error();
    for (const auto& line : ui_->Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The service did make this image although the id in its answer was refused, so the builder
    // has to remove it without relying on that id. Other rows leave images unchecked.
    if (c.image_removed) {
      EXPECT_TRUE(stand_in->Living().images.empty()) << stand_in->Living().String();
      EXPECT_FALSE(ui_->Contains("error: Error cleaning up AMI"));
    }
    ExpectCleanedUp(*stand_in, out);
  }
}

// Unlike the failures of the builder's own steps, a hook's error is returned word for word,
// without a prefix or an "error: " line.
TEST_F(AmazonEBSRun, ProvisionFailureIsStoredNotShown) {
  auto stand_in = NewStandIn();
  auto hook =
      std::make_shared<FuncHook>([](auto) { return vardex::MakeError("Script exited with non-zero exit status: 3"); });
  auto out = RunBuild(*stand_in, Config(*stand_in), hook);
  ASSERT_NE(out.err, nullptr);
  EXPECT_EQ(out.err->Error(), "Script exited with non-zero exit status: 3");
  EXPECT_FALSE(ui_->Contains("error: "));
  // The run ends before the instance is stopped, so no image of a half-provisioned machine can be
  // made.
  EXPECT_TRUE(stand_in->Calls("StopInstances").empty());
  ExpectCleanedUp(*stand_in, out);
}

TEST_F(AmazonEBSRun, SSHAttemptsPauseAndStopWithTheStep) {
  auto stand_in = NewStandIn();
  FakeSSHPort closed(FakeSSHPort::Mode::kClosed);
  vardex::Value cfg = Config(*stand_in, closed.Port());
  cfg["ssh_timeout"] = "2s";
  Timing timing = Fast();
  // Longer than in the other tests, so that the attempts can be counted.
  timing.DialPause = 500ms;
  vtest::LogCapture log;
  auto out = RunBuild(*stand_in, cfg, NoopHook(), {}, timing);
  ASSERT_NE(out.err, nullptr);
  EXPECT_EQ(out.err->Error(), "Timeout waiting for SSH to become available.");
  auto attempts = [&] {
    int n = 0;
    // Counts only texts that begin with the dial message, one for each attempt.
    for (const auto& t : log.Texts())
      if (t.find("Opening TCP conn for SSH to 127.0.0.1:") == 0) ++n;
    return n;
  };
  int seen = attempts();
  // Two seconds of attempts half a second apart.
  EXPECT_GE(seen, 3);
  // Dials at about 0, 0.5, 1, 1.5 and perhaps 2 seconds give four or five; the lower bound of
  // three allows for a slow machine.
  EXPECT_LE(seen, 5);
  EXPECT_TRUE(log.Contains("(attempt 1)"));
  EXPECT_TRUE(log.Contains("(attempt 3)"));
  // More than two pauses of 500ms, so a dialer still at work would have added attempts by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(attempts(), seen) << "the dialer went on after the step ended";
  ExpectCleanedUp(*stand_in, out);
}

// A dial that succeeds only after the step gave up: the dialer closes it.
TEST_F(AmazonEBSRun, LateConnectionIsClosed) {
  auto stand_in = NewStandIn();
  // The step is run without the builder, so the test makes a key pair itself to have real key
  // material for the state bag.
  ec2::EC2 client(aws::Auth{stand_in->options().access_key, stand_in->options().secret_key}, aws::USEast);
  client.SetEndpoint(stand_in->Endpoint());
  client.SetCAFile(stand_in->CAFile());
  auto [key, key_err] = client.CreateKeyPair("late");
  ASSERT_EQ(key_err, nullptr);

  // Port 0 lets the system choose a free port, which is then read back for the configuration.
  auto [listener, lerr] = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(lerr, nullptr);
  uint16_t port = listener.LocalPort();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // Stands for a slow network: the dial cannot begin until the test allows it. The shared future
  // is captured by copy, so the dialer's thread does not depend on a local of the test.
  stepConnectSSH step(Fast(), [released](const std::string& host, uint16_t p) {
    released.wait();
    return base::Socket::Dial(host, p);
  });

  auto state = std::make_shared<stagerun::StateBag>();
  auto cfg = std::make_shared<config>();
  cfg->SSHUsername = vtest::kSshdUser;
  cfg->SSHPort = port;
  cfg->SSHTimeout = confbind::Duration(300'000'000);
  ec2::Instance instance;
  instance.DNSName = "127.0.0.1";
  state->Put(kConfig, cfg);
  state->Put(kUi, std::static_pointer_cast<vardex::Ui>(ui_));
  state->Put(kPrivateKey, key.KeyMaterial);
  state->Put(kInstance, instance);
  // Run has to return while the dial is still blocked. If it waited for the dialer to finish, the
  // test would hang here, as the release comes only afterwards.
  EXPECT_EQ(step.Run(state), stagerun::StepHalt);
  EXPECT_TRUE(ui_->Contains("error: Timeout waiting for SSH to become available."));
  // From here the dial succeeds, but the step has already given up, so only the dialer is left to
  // close the socket.
  release->set_value();

  auto [accepted, aerr] = listener.Accept();
  ASSERT_EQ(aerr, nullptr);
  char byte;
  // The end of the stream, not a connection kept open.
  auto [n, rerr] = accepted.Recv(&byte, 1);
  EXPECT_EQ(rerr, nullptr);
  // Zero bytes without an error is an orderly close by the peer. A handshake started on the late
  // connection would have delivered data instead.
  EXPECT_EQ(n, 0u);
  // Called last on purpose: the close seen above must come from the dialer and not from the step's
  // clean-up.
  step.Cleanup(state);
}

}  // namespace
}  // namespace amazonebs
