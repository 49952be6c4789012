// The stand-in's own promises: it refuses what the service would refuse,
// its keys work for SSH, and its scripting does what the header says.
#include "testing/ec2/ec2_stand_in.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "ec2/client.h"
#include "testing/util/util.h"

namespace {

using namespace std::chrono_literals;

ec2::EC2 ClientFor(const vtest::Ec2StandIn& stand_in) {
  ec2::EC2 client({stand_in.options().access_key, stand_in.options().secret_key}, aws::USEast);
  client.SetEndpoint(stand_in.Endpoint());
  client.SetCAFile(stand_in.CAFile());
  return client;
}

using vtest::ReadFile;

using vtest::TempDir;

// Requests built by hand: signed by the client's signer, then spoiled.
TEST(Ec2StandIn, RefusesUnsignedOrIncompleteRequests) {
  vtest::Ec2StandIn stand_in;
  httplib::SSLClient http("127.0.0.1", stand_in.Port());
  http.set_ca_cert_path(stand_in.CAFile().c_str());
  http.enable_server_certificate_verification(true);
  http.set_connection_timeout(5s);
  http.set_read_timeout(10s);
  http.set_url_encode(false);  // the query is encoded already
  std::string host = "127.0.0.1:" + std::to_string(stand_in.Port());
  aws::Auth auth{stand_in.options().access_key, stand_in.options().secret_key};

  struct Case {
    const char* name;
    std::string drop;                        // parameter removed after signing
    std::map<std::string, std::string> set;  // parameters changed after signing
    aws::Auth auth;
    int status;
  } cases[] = {
      {"well signed", "", {}, auth, 200},
      {"no Version", "Version", {}, auth, 403},
      {"no SignatureVersion", "SignatureVersion", {}, auth, 403},
      {"no SignatureMethod", "SignatureMethod", {}, auth, 403},
      {"no Timestamp", "Timestamp", {}, auth, 403},
      {"no Signature", "Signature", {}, auth, 403},
      {"value changed after signing", "", {{"KeyName", "other"}}, auth, 403},
      {"wrong secret", "", {}, {auth.AccessKey, "not-the-secret"}, 403},
      {"unknown access key", "", {}, {"AKIDOTHER", auth.SecretKey}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ec2::Params params{{"Action", "DeleteKeyPair"},
                       {"KeyName", "a key"},
                       {"Version", "2011-12-15"},
                       {"Timestamp", "2013-07-01T09:05:00Z"}};
    ec2::Sign(c.auth, "GET", "/", params, host);
    if (!c.drop.empty()) params.erase(c.drop);
    for (const auto& [k, v] : c.set) params[k] = v;
    auto res = http.Get(("/?" + ec2::QueryString(params)).c_str());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      auto err = ec2::BuildError(res->status, "403 Forbidden", res->body);
      EXPECT_EQ(err->Code, "AuthFailure");
      EXPECT_FALSE(stand_in.Journal().back().authorized);
    }
  }
}

TEST(Ec2StandIn, KeyPairsAreRealAndReachAuthorizedKeys) {
  TempDir dir;
  vtest::Ec2StandIn::Options options;
  options.authorized_keys = dir.path() + "/authorized_keys";
  vtest::Ec2StandIn stand_in(options);
  EXPECT_EQ(ReadFile(options.authorized_keys), "");  // present before any key
  ec2::EC2 client = ClientFor(stand_in);

  auto [key, err] = client.CreateKeyPair("vardex one");
  ASSERT_FALSE(err) << err->Error();
  ASSERT_FALSE(client.CreateKeyPair("vardex two").err);
  EXPECT_EQ(key.KeyMaterial.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);  // PKCS#1

  // ssh-keygen derives the public half from the private key on its own.
  std::string key_file = dir.path() + "/key";
  {
    std::ofstream out(key_file);
    out << key.KeyMaterial;
  }
  chmod(key_file.c_str(), 0600);
  std::string cmd = "ssh-keygen -y -f '" + key_file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string derived;
  while (size_t n = fread(buf, 1, sizeof buf, p)) derived.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << derived << " (ssh-keygen comes with openssh-server, scripts/install-deps)";
  while (!derived.empty() && (derived.back() == '\n' || derived.back() == ' ')) derived.pop_back();
  auto space = derived.find(' ', 8);  // "ssh-rsa AAAA..." possibly with a comment
  derived = derived.substr(0, space);

  std::string file = ReadFile(options.authorized_keys);
  EXPECT_NE(file.find(derived + " vardex one\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" vardex two\n"), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(stat(options.authorized_keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto dup = client.CreateKeyPair("vardex one");
  ASSERT_TRUE(dup.err);
  EXPECT_EQ(ec2::AsApiError(dup.err)->Code, "InvalidKeyPair.Duplicate");
  ASSERT_FALSE(client.DeleteKeyPair("vardex one").err);
  file = ReadFile(options.authorized_keys);
  EXPECT_EQ(file.find("vardex one"), std::string::npos) << file;
  EXPECT_NE(file.find(" vardex two\n"), std::string::npos) << file;
}

class Ec2StandInLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in.AddSourceImage("ami-source");
    ASSERT_FALSE(client.CreateKeyPair("k").err);
    auto [g, err] = client.CreateSecurityGroup("g", "d");
    ASSERT_FALSE(err);
    group_id = g.Id;
    launch.ImageId = "ami-source";
    launch.InstanceType = "m1.small";
    launch.KeyName = "k";
    launch.SecurityGroups = {{group_id, ""}};
  }
  std::string StateAfterDescribe(const std::string& id) {
    auto [resp, err] = client.Instances({id});
    EXPECT_FALSE(err) << vardex::ErrorText(err);
    if (err || resp.Reservations.empty() || resp.Reservations[0].Instances.empty()) return "";
    return resp.Reservations[0].Instances[0].State.Name;
  }

  vtest::Ec2StandIn stand_in;
  ec2::EC2 client = ClientFor(stand_in);
  std::string group_id;
  ec2::RunInstances launch;
};

TEST_F(Ec2StandInLaunch, RefusesMissingKeyGroupOrImage) {
  struct Case {
    const char* name;
    std::function<void(ec2::RunInstances&)> spoil;
    std::string code;
  } cases[] = {
      {"unknown image", [](auto& l) { l.ImageId = "ami-nothing"; }, "InvalidAMIID.NotFound"},
      {"unknown key pair", [](auto& l) { l.KeyName = "nothing"; }, "InvalidKeyPair.NotFound"},
      {"no key pair", [](auto& l) { l.KeyName = ""; }, "MissingParameter"},
      {"unknown group",
       [](auto& l) {
         l.SecurityGroups = {{"sg-nothing", ""}};
       },
       "InvalidGroup.NotFound"},
      {"unknown group name",
       [](auto& l) {
         l.SecurityGroups = {{"", "nothing"}};
       },
       "InvalidGroup.NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ec2::RunInstances l = launch;
    c.spoil(l);
    auto [resp, err] = client.RunInstances(l);
    ASSERT_TRUE(err);
    auto api = ec2::AsApiError(err);
    ASSERT_TRUE(api) << err->Error();
    EXPECT_EQ(api->Code, c.code);
  }
  EXPECT_TRUE(stand_in.Living().instances.empty());

  launch.SecurityGroups = {{"", "g"}};
  launch.MinCount = 2;
  auto [resp, err] = client.RunInstances(launch);
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(resp.Instances.size(), 2u);
  EXPECT_EQ(stand_in.Living().instances.size(), 2u);
}

TEST_F(Ec2StandInLaunch, ScriptedStatePaths) {
  stand_in.SetLaunchStates({"pending", "terminated"});
  stand_in.SetImageStates({"pending", "failed"});
  auto [run, err] = client.RunInstances(launch);
  ASSERT_FALSE(err) << err->Error();
  std::string id = run.Instances.at(0).InstanceId;
  EXPECT_EQ(run.Instances[0].State.Name, "pending");
  EXPECT_EQ(StateAfterDescribe(id), "terminated");
  EXPECT_EQ(StateAfterDescribe(id), "terminated");
  EXPECT_TRUE(stand_in.Living().instances.empty());
  // A terminated instance no longer holds its group.
  EXPECT_FALSE(client.DeleteSecurityGroup({group_id, ""}).err);

  // An image from another (stopped) instance ends failed.
  stand_in.SetLaunchStates({"running"});
  ASSERT_FALSE(client.CreateSecurityGroup("g2", "d").err);
  launch.SecurityGroups = {{"", "g2"}};
  auto second = client.RunInstances(launch);
  ASSERT_FALSE(second.err);
  auto [image, image_err] = client.CreateImage({second.value.Instances.at(0).InstanceId, "img"});
  ASSERT_FALSE(image_err) << image_err->Error();
  auto [images, images_err] = client.Images({image.ImageId});
  ASSERT_FALSE(images_err);
  EXPECT_EQ(images.Images.at(0).State, "failed");
}

TEST_F(Ec2StandInLaunch, ScriptsActOnTheNthCallOnly) {
  stand_in.Script("DescribeImages", 2, vtest::Ec2Reply::Error(500, "InternalError", "scripted"));
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = client.Images({"ami-source"});
    outcomes.push_back(err ? ec2::AsApiError(err)->Code : resp.Images.at(0).State);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"available", "InternalError", "available"}));
  auto calls = stand_in.Calls("DescribeImages");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].call, 2);
  EXPECT_EQ(calls[1].status, 500);
}

TEST_F(Ec2StandInLaunch, DelayHoldAndRelease) {
  stand_in.Script("DescribeImages", 1, vtest::Ec2Reply::Delay(300ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Images({"ami-source"}).err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  vtest::Ec2Reply held = vtest::Ec2Reply::Hold();
  held.kind = vtest::Ec2Reply::Kind::kAnswer;
  held.status = 503;
  stand_in.Script("DescribeImages", 2, held);
  EXPECT_FALSE(stand_in.WaitForHeld("DescribeImages", 2, 50ms));
  auto pending = std::async(std::launch::async, [&] { return client.Images({"ami-source"}).err; });
  ASSERT_TRUE(stand_in.WaitForHeld("DescribeImages", 2, 10s));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  stand_in.Release("DescribeImages", 2);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto err = pending.get();
  ASSERT_TRUE(ec2::AsApiError(err));
  EXPECT_EQ(ec2::AsApiError(err)->StatusCode, 503);
}

TEST_F(Ec2StandInLaunch, LostAnswersActAndFiltersFindWhatTheyMade) {
  // The launch happens, its answer is cut off; its token still finds it.
  const std::string token(64, 'c');
  launch.ClientToken = token;
  stand_in.Script("RunInstances", 1, vtest::Ec2Reply::LoseAnswer());
  auto lost = client.RunInstances(launch);
  ASSERT_TRUE(lost.err);
  EXPECT_FALSE(ec2::AsApiError(lost.err)) << lost.err->Error();
  ASSERT_EQ(stand_in.Living().instances.size(), 1u);
  EXPECT_EQ(stand_in.Calls("RunInstances").at(0).status, 0);
  EXPECT_EQ(stand_in.Calls("RunInstances").at(0).params.at("ClientToken"), token);

  ec2::RunInstances other = launch;
  other.ClientToken = "";
  ASSERT_FALSE(client.RunInstances(other).err);  // a second launch the filter must not find

  struct Case {
    const char* name;
    std::string token;
    size_t found;
  } cases[] = {{"the lost launch's token", token, 1}, {"an unknown token", std::string(64, 'd'), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ec2::Filter filter;
    filter.Add("client-token", {c.token});
    auto [resp, err] = client.Instances({}, filter);
    ASSERT_FALSE(err) << err->Error();
    size_t found = 0;
    for (const auto& r : resp.Reservations) found += r.Instances.size();
    EXPECT_EQ(found, c.found);
    if (c.found) {
      EXPECT_EQ(resp.Reservations.at(0).Instances.at(0).InstanceId, stand_in.Living().instances.at(0));
    }
  }
  // The same token answers the same launch again.
  auto again = client.RunInstances(launch);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value.Instances.at(0).InstanceId, stand_in.Living().instances.at(0));
  EXPECT_EQ(stand_in.Living().instances.size(), 2u);

  // Images by name; a filter the stand-in does not know is refused.
  std::string id = stand_in.Living().instances.at(0);
  stand_in.Script("CreateImage", 1, vtest::Ec2Reply::LoseAnswer());
  ASSERT_TRUE(client.CreateImage({id, "lost image"}).err);
  ec2::Filter by_name;
  by_name.Add("name", {"lost image"});
  auto [images, images_err] = client.Images({}, by_name);
  ASSERT_FALSE(images_err) << images_err->Error();
  ASSERT_EQ(images.Images.size(), 1u);
  EXPECT_EQ(images.Images[0].Name, "lost image");
  ec2::Filter unknown;
  unknown.Add("owner-alias", {"self"});
  auto refused = client.Images({}, unknown);
  ASSERT_TRUE(ec2::AsApiError(refused.err));
  EXPECT_EQ(ec2::AsApiError(refused.err)->Code, "InvalidParameterValue");
}

TEST(Ec2StandInStop, StopReleasesHolds) {
  vtest::Ec2StandIn stand_in;
  stand_in.Script("DeleteKeyPair", 1, vtest::Ec2Reply::Hold());
  ec2::EC2 client = ClientFor(stand_in);
  auto pending = std::async(std::launch::async, [&] { return client.DeleteKeyPair("k").err; });
  ASSERT_TRUE(stand_in.WaitForHeld("DeleteKeyPair", 1, 10s));
  stand_in.Stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  pending.get();  // answered or cut off; either way it returned
}

}  // namespace
