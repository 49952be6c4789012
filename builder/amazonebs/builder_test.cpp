// Configuration checks, the configuration log line and the artifact.
#include "builder/amazonebs/builder.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "builder/amazonebs/steps.h"
#include "testing/ec2/ec2_stand_in.h"
#include "testing/turns/turns.h"
#include "testing/util/util.h"

namespace amazonebs {
namespace {

// The log checks search for this whole text, so no other setting in Complete() may contain it.
const char* kSecret = "very/secret+key=of-the-test";

// The smallest configuration that Prepare accepts. The SSH port and timeout are left out on
// purpose of the defaults: tests that need other values set them on the copy they get.
vardex::Value Complete() {
  return {{"access_key", "AKID"},
          {"secret_key", kSecret},
          {"region", "us-east-1"},
          {"source_ami", "ami-source"},
          {"instance_type", "m1.small"},
          {"ssh_username", "ubuntu"},
          {"ami_name", "vardex {{.CreateTime}}"}};
}

using vtest::Problems;

// A peer's second connection: its Prepare waits for the Run, its Cancel
// does not. The endpoint refuses connections, so the held run then fails.
TEST(AmazonEBSBuilder, PrepareFromASecondCallerWaitsForTheRun) {
  vtest::TempDir dir;
  vtest::Gate gate;
  // Nothing listens on the chosen port, so the run fails at its first EC2 call instead of reaching
  // a real service.
  auto b = std::make_shared<Builder>(Seams{{}, "https://127.0.0.1:" + std::to_string(vtest::PortForLater()), ""});
  vtest::ExpectPrepareWaitsForRun(b, {Complete()}, gate, dir.path());
}

// Each case alters a complete configuration and lists the problems expected, in the order the
// checks run. The second half covers the defaults that replace missing or zero settings.
TEST(AmazonEBSPrepare, ChecksInOrderAndDefaults) {
  struct Case {
    const char* name;
    std::function<void(vardex::Value&)> change;
    std::vector<std::string> problems;
  } cases[] = {
      {"complete", [](vardex::Value&) {}, {}},
      {"every required key missing",
       [](vardex::Value& v) { v = vardex::Value::object(); },
       {"An access_key must be specified", "A secret_key must be specified", "A source_ami must be specified",
        "An instance_type must be specified", "A region must be specified", "An ssh_username must be specified",
        "ami_name must be specified"}},
      {"unknown region", [](vardex::Value& v) { v["region"] = "mars-1"; }, {"Unknown region: mars-1"}},
      {"region match is case-sensitive",
       [](vardex::Value& v) { v["region"] = "US-EAST-1"; },
       {"Unknown region: US-EAST-1"}},
      {"the key itself in any case",
       [](vardex::Value& v) {
         // Only the key's spelling is free: REGION is accepted as the setting's name, while the
         // case above shows that its value must match exactly.
         v.erase("region");
         v["REGION"] = "eu-west-1";
       },
       {}},
      {"bad duration, later checks still run",
       [](vardex::Value& v) {
         // The timeout is checked before ami_name, so finding both problems proves that a bad
         // duration does not cut the checks short.
         v["ssh_timeout"] = "5x";
         v.erase("ami_name");
       },
       {"Failed parsing ssh_timeout: time: unknown unit \"x\" in duration \"5x\"", "ami_name must be specified"}},
      {"unclosed action in ami_name",
       [](vardex::Value& v) { v["ami_name"] = "vardex {{.CreateTime"; },
       {"Failed parsing ami_name: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vardex::Value raw = Complete();
    c.change(raw);
    Builder b;
    // The second value stands for settings that arrive apart from the template, and it must add no
    // problem of its own.
    auto got = Problems(b.Prepare({raw, {{"vardex_debug", false}}}));
    // The sizes have to agree before the loop indexes both lists, so a mismatch ends the test
    // here.
    ASSERT_EQ(got.size(), c.problems.size()) << ::testing::PrintToString(got);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.problems[i], 0), 0u) << got[i];
  }

  Builder b;
  ASSERT_EQ(b.Prepare({Complete()}), nullptr);
  EXPECT_EQ(b.Config().SSHPort, 22);
  // The default "1m" is 60 seconds, held in nanoseconds.
  EXPECT_EQ(b.Config().SSHTimeout.Nanoseconds, 60'000'000'000LL);
  vardex::Value zero = Complete();
  // An explicit port of 0 is treated like a missing one, while a given timeout replaces the
  // default: 90s becomes 90,000,000,000 ns.
  zero["ssh_port"] = 0;
  zero["ssh_timeout"] = "90s";
  Builder b2;
  ASSERT_EQ(b2.Prepare({zero}), nullptr);
  EXPECT_EQ(b2.Config().SSHPort, 22);
  EXPECT_EQ(b2.Config().SSHTimeout.Nanoseconds, 90'000'000'000LL);
}

TEST(AmazonEBSPrepare, DecodingErrorEndsAtOnce) {
  vardex::Value raw = Complete();
  // A list where a string belongs fails in decoding, before the builder's own checks. That is why
  // the missing source_ami must not show up in the error.
  raw["access_key"] = vardex::Value::array({"a"});
  raw.erase("source_ami");
  vtest::LogCapture log;
  Builder b;
  auto err = b.Prepare({raw});
  ASSERT_TRUE(std::dynamic_pointer_cast<const confbind::Error>(err)) << vardex::ErrorText(err);
  EXPECT_EQ(err->Error().find("source_ami"), std::string::npos);
  EXPECT_FALSE(log.Contains("Config: "));
}

// The same builder is prepared twice, first without a region and then complete. The config line
// may appear only for the second, and the inner scope ends the first capture before the next one
// begins.
TEST(AmazonEBSPrepare, ConfigLineMasksTheSecretKey) {
  Builder b;
  {
    vtest::LogCapture log;
    vardex::Value bad = Complete();
    bad.erase("region");
    ASSERT_NE(b.Prepare({bad}), nullptr);
    EXPECT_FALSE(log.Contains("Config: "));
  }
  vtest::LogCapture log;
  ASSERT_EQ(b.Prepare({Complete()}), nullptr);
  std::string text = ConfigText(b.Config());
  // The whole line is compared, so adding, renaming or reordering a field in ConfigText has to be
  // matched here.
  EXPECT_EQ(text,
            "{AccessKey:AKID SecretKey:<masked> Region:us-east-1 SourceAmi:ami-source InstanceType:m1.small "
            "SSHUsername:ubuntu SSHPort:22 SSHTimeout:1m0s AMIName:vardex {{.CreateTime}} VardexDebug:false "
            "RawSSHTimeout:1m}");
  EXPECT_TRUE(log.Has("Config: " + text));
  EXPECT_FALSE(log.Contains(kSecret));
  // The logger masks the registered key wherever else it might turn up.
  base::LogLine(std::string("echo ") + kSecret);
  EXPECT_FALSE(log.Contains(kSecret));
}

// With no run under way there is nothing to stop, and Cancel must not even log.
TEST(AmazonEBSBuilder, CancelBeforeRunDoesNothing) {
  vtest::LogCapture log;
  Builder b;
  b.Cancel();
  EXPECT_TRUE(log.Lines().empty());
}

// Covers the artifact's texts with one image, then Destroy with two images under each pattern of
// failure.
TEST(AmazonEBSArtifact, TextsAndDestroy) {
  vtest::Ec2StandIn stand_in;
  auto conn =
      std::make_shared<ec2::EC2>(aws::Auth{stand_in.options().access_key, stand_in.options().secret_key}, aws::USEast);
  conn->SetEndpoint(stand_in.Endpoint());
  conn->SetCAFile(stand_in.CAFile());

  Artifact one({{"us-east-1", "ami-1"}}, conn);
  EXPECT_EQ(one.BuilderId(), "lanternix.amazonebs");
  EXPECT_EQ(one.Id(), "us-east-1:ami-1");
  EXPECT_EQ(one.String(), "AMIs were created:\n\nus-east-1: ami-1");
  EXPECT_TRUE(one.Files().empty());

  struct Case {
    const char* name;
    // Counted from 1, in the order of the artifact's sorted map: call 1 is us-east-1 and call 2 is
    // us-west-2.
    std::vector<int> failing;  // DeregisterImage calls answered with an error
    std::vector<std::string> problems;
  } cases[] = {
      {"both fail", {1, 2}, {"no such image (InvalidAMIID.NotFound)", "no such image (InvalidAMIID.NotFound)"}},
      {"one of two fails", {2}, {"no such image (InvalidAMIID.NotFound)"}},
      {"none fails", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::Ec2StandIn images;
    conn->SetEndpoint(images.Endpoint());
    conn->SetCAFile(images.CAFile());
    // Both calls get a scripted reply: in the case {2}, the first succeeds and the second answers
    // 400.
    for (int n : {1, 2}) {
      bool fails = std::find(c.failing.begin(), c.failing.end(), n) != c.failing.end();
      images.Script("DeregisterImage", n,
                    fails ? vtest::Ec2Reply::Error(400, "InvalidAMIID.NotFound", "no such image")
                          : vtest::Ec2Reply::Answer(200,
                                                    "<DeregisterImageResponse><return>true</return>"
                                                    "</DeregisterImageResponse>"));
    }
    Artifact two({{"us-east-1", "ami-1"}, {"us-west-2", "ami-2"}}, conn);
    vtest::LogCapture log;
    auto err = two.Destroy();
    // Problems turns the error into a list of texts, so no error, one error and an aggregate are
    // all compared the same way.
    EXPECT_EQ(Problems(err), c.problems);
    // A single failure is the error itself, not an aggregate of one.
    EXPECT_EQ(std::dynamic_pointer_cast<const vardex::MultiError>(err) != nullptr, c.problems.size() > 1);
    EXPECT_TRUE(log.Has("Degistering image ID: ami-1"));
    EXPECT_TRUE(log.Has("Degistering image ID: ami-2"));
    // Two calls are expected in every case, which shows that a failure on the first image does not
    // spare the second.
    EXPECT_EQ(images.Calls("DeregisterImage").size(), 2u);
  }
}

// The name is "vardex " and 32 hexadecimal digits, of which the 13th must be 4 and the 17th must
// be 2.
TEST(AmazonEBSNames, TemporaryNamesCarryTheVersionBits) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto [name, err] = TemporaryName();
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(std::regex_match(name, std::regex("vardex [0-9a-f]{12}4[0-9a-f]{3}2[0-9a-f]{15}"))) << name;
    names.insert(name);
  }
  // The set drops duplicates, so its size is 50 only if no two names were equal.
  EXPECT_EQ(names.size(), 50u);
}

}  // namespace
}  // namespace amazonebs
