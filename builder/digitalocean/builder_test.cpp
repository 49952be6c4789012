#include "builder/digitalocean/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "confbind/confbind.h"
#include "testing/digitalocean/fake_api.h"
#include "testing/turns/turns.h"
#include "testing/util/util.h"

namespace digitalocean {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using vtest::Problems;

// A peer's second connection: its Prepare waits for the Run, its Cancel
// does not. The API refuses connections, so the held run then fails.
TEST(DigitalOceanBuilder, PrepareFromASecondCallerWaitsForTheRun) {
  vtest::TempDir dir;
  vtest::Gate gate;
  std::string refused = "https://127.0.0.1:" + std::to_string(vtest::PortForLater());
  auto b = std::make_shared<Builder>(Seams{{}, [refused](DigitalOceanClient& client) { client.SetBaseURL(refused); }});
  vtest::ExpectPrepareWaitsForRun(b, {{{"client_id", "c"}, {"api_key", "k"}}}, gate, dir.path());
}

TEST(DigitalOceanPrepare, ReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    vardex::Value raw;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"nothing set, bad ssh_timeout",
       {{"ssh_timeout", "ten"}},
       {"a client_id must be specified", "an api_key must be specified",
        "Failed parsing ssh_timeout: time: invalid duration \"ten\""}},
      {"bad delays and template",
       {{"client_id", "c"},
        {"api_key", "k"},
        {"event_delay", "5x"},
        {"state_timeout", "x"},
        {"snapshot_name", "snap-{{.CreateTime"}},
       {"Failed parsing event_delay: time: unknown unit \"x\" in duration \"5x\"",
        "Failed parsing state_timeout: time: invalid duration \"x\""}},
  };
  for (const auto& c : cases) {
    Builder b;
    auto problems = Problems(b.Prepare({c.raw}));
    ASSERT_GE(problems.size(), c.problems.size()) << c.name;
    for (size_t i = 0; i < c.problems.size(); ++i) EXPECT_EQ(problems[i], c.problems[i]) << c.name;
    if (c.raw.contains("snapshot_name")) {
      ASSERT_EQ(problems.size(), c.problems.size() + 1) << c.name;
      EXPECT_THAT(problems.back(), HasSubstr("Failed parsing snapshot_name: template: snapshot:")) << c.name;
    } else {
      EXPECT_EQ(problems.size(), c.problems.size()) << c.name;
    }
  }
}

TEST(DigitalOceanPrepare, ADecodingFailureComesAloneBeforeDefaults) {
  Builder b;
  vardex::Error err = b.Prepare({{{"size_id", {1, 2}}, {"ssh_timeout", "ten"}}});
  ASSERT_NE(std::dynamic_pointer_cast<const confbind::Error>(err), nullptr) << vardex::ErrorText(err);
  EXPECT_THAT(err->Error(), HasSubstr("size_id"));
  EXPECT_EQ(b.Config().RegionID, 0u);
  EXPECT_EQ(b.Config().SSHPort, 0u);
}

TEST(DigitalOceanPrepare, UnsignedFieldsAreNamedUintAndKeepSixtyFourBits) {
  Builder wrong;
  EXPECT_EQ(vardex::ErrorText(wrong.Prepare({{{"client_id", "c"}, {"api_key", "k"}, {"region_id", "nyc"}}})),
            "1 error(s) decoding:\n\n* 'region_id' expected type 'uint', got unconvertible type 'string'");
  Builder b;
  ASSERT_EQ(b.Prepare({{{"client_id", "c"},
                        {"api_key", "k"},
                        {"region_id", 9223372036854775808.0},
                        {"size_id", 4294967362.0},
                        {"image_id", 1e19},
                        {"ssh_port", -1.0}}}),
            nullptr);
  EXPECT_EQ(b.Config().RegionID, confbind::Uint{1} << 63);
  EXPECT_EQ(b.Config().SizeID, 4294967362u);
  EXPECT_EQ(b.Config().ImageID, 10000000000000000000u);
  EXPECT_EQ(b.Config().SSHPort, 18446744073709551615u);
}

TEST(DigitalOceanPrepare, DefaultsZeroesAndTheSnapshotName) {
  vtest::LogCapture log;
  Builder b;
  time_t before = std::time(nullptr);
  ASSERT_EQ(b.Prepare({{{"client_id", "the-client-id"}, {"api_key", "the-api-key"}, {"region_id", 0}},
                       {{"ssh_port", 0}, {"vardex_debug", false}}}),
            nullptr);
  time_t after = std::time(nullptr);
  const config& c = b.Config();
  EXPECT_EQ(c.RegionID, 1u);
  EXPECT_EQ(c.SizeID, 66u);
  EXPECT_EQ(c.ImageID, 284203u);
  EXPECT_EQ(c.SSHUsername, "root");
  EXPECT_EQ(c.SSHPort, 22u);
  EXPECT_EQ(c.SSHTimeout.Nanoseconds, 60'000'000'000);
  EXPECT_EQ(c.EventDelay.Nanoseconds, 5'000'000'000);
  EXPECT_EQ(c.StateTimeout.Nanoseconds, 360'000'000'000);
  ASSERT_TRUE(c.SnapshotName.starts_with("vardex-")) << c.SnapshotName;
  long long stamp = std::stoll(c.SnapshotName.substr(7));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // The configuration line names every field, never the credentials.
  std::string line;
  for (const auto& t : log.Texts())
    if (t.starts_with("Config: ")) line = t;
  EXPECT_EQ(line, "Config: {ClientID:CLIENT_ID APIKey:API_KEY RegionID:1 SizeID:66 ImageID:284203 SnapshotName:" +
                      c.SnapshotName +
                      " SSHUsername:root SSHPort:22 SSHTimeout:1m0s EventDelay:5s StateTimeout:6m0s "
                      "VardexDebug:false RawSnapshotName:vardex-{{.CreateTime}} RawSSHTimeout:1m RawEventDelay:5s "
                      "RawStateTimeout:6m}");
  for (const auto& t : log.Texts()) {
    EXPECT_THAT(t, Not(HasSubstr("the-client-id")));
    EXPECT_THAT(t, Not(HasSubstr("the-api-key")));
  }
}

TEST(DigitalOceanPrepare, DerivedFieldsAreOverwrittenButStillDecoded) {
  Builder b;
  ASSERT_EQ(b.Prepare({{{"client_id", "c"},
                        {"api_key", "k"},
                        {"snapshotname", "ignored"},
                        {"snapshot_name", "img {{.CreateTime}} x"},
                        {"eventdelay", 7}}}),
            nullptr);
  EXPECT_TRUE(b.Config().SnapshotName.starts_with("img ")) << b.Config().SnapshotName;
  EXPECT_EQ(b.Config().EventDelay.Nanoseconds, 5'000'000'000);

  Builder wrong;
  EXPECT_NE(std::dynamic_pointer_cast<const confbind::Error>(
                wrong.Prepare({{{"client_id", "c"}, {"api_key", "k"}, {"SSHTimeout", "5m"}}})),
            nullptr);
}

TEST(DigitalOceanArtifact, DescribesAndDestroysTheSnapshot) {
  vtest::FakeDigitalOcean fake;
  auto client = DigitalOceanClient::New("vardex-test-client", "vardex-test-api-key");
  client->SetBaseURL(fake.BaseURL());
  client->SetCAFile(fake.CAFile());
  Artifact a("my snap", 284203, client);
  EXPECT_EQ(a.BuilderId(), "ostrelle.digitalocean");
  EXPECT_THAT(a.Files(), IsEmpty());
  EXPECT_EQ(a.Id(), "my snap");
  EXPECT_EQ(a.String(), "A snapshot was created: my snap");
  EXPECT_TRUE(fake.Journal().empty());  // the texts never touch the network

  vtest::LogCapture log;
  EXPECT_EQ(a.Destroy(), nullptr);
  EXPECT_TRUE(log.Has("Destroying image: 284203"));
  EXPECT_EQ(fake.Journal().back().path, "/images/284203/destroy");
  EXPECT_THAT(vardex::ErrorText(a.Destroy()), HasSubstr("Not Found"));
}

TEST(DigitalOceanBuilder, CancelBeforeRunDoesNothing) {
  Builder b;
  b.Cancel();
}

}  // namespace
}  // namespace digitalocean
