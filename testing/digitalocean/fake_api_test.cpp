/*
 * Drives the in-process fake of the DigitalOcean API over real HTTPS and checks both what a client
 * sees and what the fake records. A test starts a fake, points an Api at its port and CA file, and
 * sends requests whose credentials travel in the query string. Droplet state moves on as status
 * requests arrive, not with time, so the number and order of polls are part of what is tested.
 * Inventory accessors and the journal then confirm the effects of those requests. The later tests
 * script answers, drops, delays and holds by operation and call number, counted from 1.
 */
#include "testing/digitalocean/fake_api.h"
#include "testing/util/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using vtest::DoOp;
using vtest::FakeDigitalOcean;

// A verifying HTTPS client for the fake; Get returns (status, body),
// status -1 when the transfer failed.
class Api {
 public:
  // An empty creds argument selects the default credentials, so a test passes its own string only
  // to be refused or to check escaping. The string goes into the URL as it stands and must already
  // be form-encoded.
  explicit Api(const FakeDigitalOcean& fake, std::string creds = "")
      : client_("127.0.0.1", fake.Port()), creds_(std::move(creds)) {
    // Certificate verification is on, so the handshake succeeds only if the fake's certificate
    // chains to this CA file.
    client_.set_ca_cert_path(fake.CAFile().c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_connection_timeout(5s);
    client_.set_read_timeout(10s);
    // With a connection per request, one that the fake breaks off cannot affect the next call.
    client_.set_keep_alive(false);
    client_.set_url_encode(false);  // send the target exactly as written
    if (creds_.empty()) creds_ = "client_id=vardex-test-client&api_key=vardex-test-api-key";
  }
  std::pair<int, json> Get(const std::string& path, const std::string& query = "") {
    // The separators are added even for an empty query, so Get("/images") sends "/images?&"
    // followed by the credentials. The journal test compares against exactly that form.
    auto res = client_.Get(path + "?" + query + "&" + creds_);
    if (!res) return {-1, json()};
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which a
    // test can check with is_discarded().
    return {res->status, json::parse(res->body, nullptr, false)};
  }

 private:
  httplib::SSLClient client_;
  std::string creds_;
};

using vtest::TempDir;

using vtest::ReadFile;

// Follows one key, droplet and snapshot from creation to removal with status_queries set to 2, so
// a requested change shows on the third status request after it.
TEST(FakeDigitalOcean, DropletLifecycleSnapshotAndLeakList) {
  TempDir dir;
  FakeDigitalOcean fake({.authorized_keys = dir.path() + "/authorized_keys",
                         .status_queries = 2,
                         .images = vtest::FakeDigitalOceanOptions::DefaultImages("snap 1")});
  Api api(fake);

  // The escapes decode to "ssh-rsa AAA+/== me" and a newline. A plus sign left unescaped would be
  // read as a space, and the file check below also shows that no second newline is added.
  auto [st, key] = api.Get("/ssh_keys/new", "name=k1&ssh_pub_key=ssh-rsa%20AAA%2B%2F%3D%3D%20me%0A");
  ASSERT_EQ(st, 200);
  ASSERT_EQ(key["status"], "OK") << key.dump();
  uint64_t key_id = key["ssh_key"]["id"];
  EXPECT_NE(key_id, 0u);
  EXPECT_EQ(ReadFile(dir.path() + "/authorized_keys"), "ssh-rsa AAA+/== me\n");
  // Masking with perms::all drops any set-id or sticky bits, which leaves the plain mode to
  // compare with 0600.
  EXPECT_EQ(std::filesystem::status(dir.path() + "/authorized_keys").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Only existing key ids make a droplet.
  auto [st1, bad] = api.Get("/droplets/new", "name=d&image_id=1&size_id=2&region_id=3&ssh_key_ids=999");
  EXPECT_EQ(bad["status"], "ERROR");
  auto [st2, created] =
      api.Get("/droplets/new", "name=d&image_id=1&size_id=2&region_id=3&ssh_key_ids=" + std::to_string(key_id));
  ASSERT_EQ(created["status"], "OK") << created.dump();
  uint64_t id = created["droplet"]["id"];
  std::string path = "/droplets/" + std::to_string(id);

  // Each call is itself one status request and so moves the droplet forward. An extra call, even
  // for debugging, shifts the expectations after it.
  auto status = [&] {
    auto [s, body] = api.Get(path);
    EXPECT_EQ(body["status"], "OK") << body.dump();
    return body["droplet"];
  };
  auto ok = [&](const std::string& p, const std::string& q = "") { return api.Get(p, q).second["status"]; };

  // k = 2: two queries per status.
  EXPECT_EQ(ok(path + "/power_off"), "ERROR");  // not active yet
  json d = status();
  EXPECT_EQ(d["status"], "new");
  EXPECT_TRUE(d["ip_address"].is_null());
  EXPECT_EQ(status()["status"], "new");
  // This is the third query: the first two still answered "new", and the address appears together
  // with "active".
  d = status();
  EXPECT_EQ(d["status"], "active");
  EXPECT_EQ(d["ip_address"], "127.0.0.1");

  EXPECT_EQ(ok(path + "/snapshot", "name=snap+1"), "ERROR");  // not off
  EXPECT_EQ(ok(path + "/power_off"), "OK");
  EXPECT_EQ(status()["status"], "active");
  EXPECT_EQ(status()["status"], "active");
  EXPECT_EQ(status()["status"], "off");

  size_t seeded = fake.Images().size();
  EXPECT_EQ(ok(path + "/snapshot", "name=snap+1"), "OK");
  EXPECT_EQ(status()["status"], "off");
  // Listing images does not count as a status query. The snapshot appears once the droplet's own
  // polls have run their course and it is "active" again.
  EXPECT_EQ(api.Get("/images").second["images"].size(), seeded);  // not yet
  EXPECT_EQ(status()["status"], "off");
  EXPECT_EQ(status()["status"], "active");
  json images = api.Get("/images").second["images"];
  ASSERT_EQ(images.size(), seeded + 1);
  // The seeded namesake comes first in list order.
  std::vector<uint64_t> named;
  for (const auto& i : images) {
    EXPECT_NE(i["id"], 0);
    if (i["name"] == "snap 1") named.push_back(i["id"]);
  }
  ASSERT_EQ(named.size(), 2u);
  // Two images now share the name, so a client has to tell them apart by id. The seeded one has
  // the fixed id, and the other is the new snapshot.
  EXPECT_EQ(named[0], 4000001u);
  uint64_t snapshot_id = named[1];

  // The three are the key, the droplet and the snapshot; seeded images are not counted, which is
  // why the list can become empty below.
  EXPECT_EQ(fake.Alive().size(), 3u);
  EXPECT_EQ(ok(path + "/destroy"), "OK");
  EXPECT_EQ(ok("/ssh_keys/" + std::to_string(key_id) + "/destroy"), "OK");
  EXPECT_EQ(ok("/images/" + std::to_string(snapshot_id) + "/destroy"), "OK");
  EXPECT_THAT(fake.Alive(), IsEmpty());

  // Gone ids answer 200 with "Not Found".
  for (const std::string& p : {path, path + "/destroy", "/ssh_keys/" + std::to_string(key_id) + "/destroy",
                               "/images/" + std::to_string(snapshot_id) + "/destroy"}) {
    auto [s, body] = api.Get(p);
    EXPECT_EQ(s, 200) << p;
    EXPECT_EQ(body, json({{"status", "ERROR"}, {"error_message", "Not Found"}})) << p;
  }
}

TEST(FakeDigitalOcean, DestroyingADropletFinishesItsSnapshot) {
  FakeDigitalOcean fake;
  Api api(fake);
  uint64_t key = api.Get("/ssh_keys/new", "name=k&ssh_pub_key=p").second["ssh_key"]["id"];
  uint64_t id = api.Get("/droplets/new", "name=d&image_id=1&size_id=2&region_id=3&ssh_key_ids=" + std::to_string(key))
                    .second["droplet"]["id"];
  std::string path = "/droplets/" + std::to_string(id);
  // Two polls bring the droplet to "active", then comes the power-off, and two more polls bring it
  // to "off". A snapshot is refused in any earlier state.
  for (const char* step : {"", "", "/power_off", "", ""}) api.Get(path + step);
  ASSERT_EQ(api.Get(path).second["droplet"]["status"], "off");
  ASSERT_EQ(api.Get(path + "/snapshot", "name=snap").second["status"], "OK");
  // No status request comes between the snapshot and this call, so the snapshot is still pending
  // when the droplet goes. It must appear in the image list all the same.
  EXPECT_EQ(api.Get(path + "/destroy").second["status"], "OK");
  EXPECT_EQ(fake.Images().back().name, "snap");
  EXPECT_THAT(fake.Alive(), ElementsAre("ssh_key " + std::to_string(key) + " k",
                                        "image " + std::to_string(fake.Images().back().id) + " snap"));
}

TEST(FakeDigitalOcean, RefusesWrongCredentialsAndJournalsRawTargets) {
  vtest::FakeDigitalOceanOptions options;
  // Both values contain characters that need escaping, so a comparison made on undecoded text
  // would refuse the right client too.
  options.client_id = "id &+";
  options.api_key = "key x";
  FakeDigitalOcean fake(options);
  Api wrong(fake, "client_id=id&api_key=key+x");
  auto [st, body] = wrong.Get("/images");
  EXPECT_EQ(st, 401);
  EXPECT_EQ(body["error_message"], "Access Denied");

  Api right(fake, "client_id=id+%26%2B&api_key=key+x");
  EXPECT_EQ(right.Get("/images").second["status"], "OK");

  auto journal = fake.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].op, DoOp::kImages);
  // The refused request counts as call 1, so scripts that go by call number must allow for
  // requests that fail authentication.
  EXPECT_EQ(journal[1].call, 2);
  EXPECT_EQ(journal[1].target, "/images?&client_id=id+%26%2B&api_key=key+x");
  EXPECT_EQ(journal[1].Param("client_id"), "id &+");
  EXPECT_EQ(journal[0].http_status, 401);
}

TEST(FakeDigitalOcean, ScriptsAnswerPerCallAndEveryCall) {
  FakeDigitalOcean fake;
  Api api(fake);
  fake.Answer(DoOp::kImages, 2, 503, "not json");
  fake.Answer(DoOp::kDropletStatus, FakeDigitalOcean::kEveryCall, 200, R"({"status":"ERROR","error_message":"x"})");
  // A script for one call number takes precedence over the kEveryCall script, whichever of them
  // would otherwise match: droplet calls 1 and 2 get "x" and call 3 gets this body.
  fake.Answer(DoOp::kDropletStatus, 3, 200, R"({"droplet":{}})");

  EXPECT_EQ(api.Get("/images").first, 200);
  auto [st, body] = api.Get("/images");
  EXPECT_EQ(st, 503);
  EXPECT_TRUE(body.is_discarded());
  EXPECT_EQ(api.Get("/images").first, 200);

  EXPECT_EQ(api.Get("/droplets/1").second["error_message"], "x");
  EXPECT_EQ(api.Get("/droplets/2").second["error_message"], "x");
  EXPECT_EQ(api.Get("/droplets/3").second, json({{"droplet", json::object()}}));
  EXPECT_EQ(fake.Calls(DoOp::kDropletStatus), 3);
}

TEST(FakeDigitalOcean, DropsDelaysAndHolds) {
  FakeDigitalOcean fake;
  Api api(fake);
  fake.Drop(DoOp::kImages, 1);
  EXPECT_EQ(api.Get("/images").first, -1);
  EXPECT_EQ(api.Get("/images").first, 200);  // the next call is served
  // Status 0 in the journal marks a request that got no HTTP answer.
  EXPECT_EQ(fake.Journal()[0].http_status, 0);

  // A lost answer: the key exists, the client never learnt its id.
  fake.DropAnswer(DoOp::kCreateKey, 1);
  EXPECT_EQ(api.Get("/ssh_keys/new", "name=lost&ssh_pub_key=k").first, -1);
  ASSERT_EQ(fake.Keys().size(), 1u);
  EXPECT_EQ(fake.Keys()[0].name, "lost");
  EXPECT_EQ(fake.Journal().back().http_status, 0);

  // Calls 1 and 2 were the dropped and the served request above, so the next images request is
  // number 3.
  fake.Delay(DoOp::kImages, 3, 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api.Get("/images").first, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  fake.Hold(DoOp::kDropletStatus, 1);
  EXPECT_FALSE(fake.WaitHeld(DoOp::kDropletStatus, 1, 10ms));
  // The request runs on a thread and client of its own because it blocks until Release. The
  // release has to come within the client's 10 s read timeout, or the result is a failed transfer.
  auto held = std::async(std::launch::async, [&] { return Api(fake).Get("/droplets/77").second; });
  ASSERT_TRUE(fake.WaitHeld(DoOp::kDropletStatus, 1, 10s));
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  fake.Release(DoOp::kDropletStatus, 1);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get()["error_message"], "Not Found");
}

TEST(FakeDigitalOcean, StopReleasesHolds) {
  FakeDigitalOcean fake;
  fake.Hold(DoOp::kImages, FakeDigitalOcean::kEveryCall);
  auto held = std::async(std::launch::async, [&] { return Api(fake).Get("/images").first; });
  ASSERT_TRUE(fake.WaitHeld(DoOp::kImages, 1, 10s));
  // Nothing calls Release here, so Stop alone has to wake the held handler. The test accepts any
  // status from the client and requires just that the request ends.
  fake.Stop();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  held.get();
}

}  // namespace
