// The client against the in-process stand-in: what goes over the wire, what
// comes back, errors, cancellation and the endpoint seams.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>

#include "base/log.h"
#include "ec2/client.h"
#include "testing/ec2/ec2_stand_in.h"
#include "testing/httpserver/httpserver.h"
#include "testing/util/util.h"

namespace {

using namespace std::chrono_literals;

ec2::EC2 ClientFor(const vtest::Ec2StandIn& stand_in, std::string secret = "") {
  aws::Auth auth{stand_in.options().access_key, secret.empty() ? stand_in.options().secret_key : secret};
  ec2::EC2 client(auth, aws::USEast);
  client.SetEndpoint(stand_in.Endpoint());
  client.SetCAFile(stand_in.CAFile());
  return client;
}

// The parameters of a request without the ones every request carries.
std::map<std::string, std::string> ActionParams(std::map<std::string, std::string> params) {
  for (const char* common :
       {"AWSAccessKeyId", "Signature", "SignatureMethod", "SignatureVersion", "Timestamp", "Version"})
    params.erase(common);
  return params;
}

class Ec2Client : public ::testing::Test {
 protected:
  vtest::Ec2StandIn stand_in;
  ec2::EC2 client = ClientFor(stand_in);
};

TEST_F(Ec2Client, ActionParameters) {
  const std::string kToken = "<client token>";
  ec2::RunInstances builder_launch;
  builder_launch.ImageId = "ami-src";
  builder_launch.InstanceType = "m1.small";
  builder_launch.KeyName = "vardex key";
  builder_launch.SecurityGroups = {{"sg-1", ""}};
  ec2::RunInstances full_launch;
  full_launch.ImageId = "ami-src";
  full_launch.MinCount = 2;
  full_launch.SecurityGroups = {{"sg-1", "ignored"}, {"", "by name"}, {"sg-2", ""}};
  full_launch.KernelId = "aki-1";
  full_launch.RamdiskId = "ari-1";
  full_launch.UserData = std::string("#!/bin/sh\n\xff", 11);
  full_launch.AvailZone = "us-east-1a";
  full_launch.PlacementGroupName = "pg";
  full_launch.Monitoring = true;
  full_launch.SubnetId = "subnet-1";
  full_launch.DisableAPITermination = true;
  full_launch.ShutdownBehavior = "terminate";
  full_launch.PrivateIPAddress = "10.0.0.5";
  ec2::RunInstances max_only;
  max_only.MinCount = 1;
  max_only.MaxCount = 3;
  ec2::IPPerm ssh{"tcp", 22, 22, {"0.0.0.0/0"}, {}};
  ec2::IPPerm rich{"udp",
                   1000,
                   2000,
                   {"10.0.0.0/8", "192.168.0.0/16"},
                   {{"sg-a", "", "1111"}, {"", "named", ""}, {"sg-b", "also-named", ""}}};
  ec2::Filter filter;
  filter.Add("b", {"x"});
  filter.Add("a", {"1", "2"});

  struct Case {
    const char* name;
    std::function<void()> call;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"CreateKeyPair with characters that need escaping",
       [&] { client.CreateKeyPair("vardex a+b/c=d&e \xC3\xA9"); },
       {{"Action", "CreateKeyPair"}, {"KeyName", "vardex a+b/c=d&e \xC3\xA9"}}},
      {"DeleteKeyPair", [&] { client.DeleteKeyPair("k"); }, {{"Action", "DeleteKeyPair"}, {"KeyName", "k"}}},
      {"CreateSecurityGroup",
       [&] { client.CreateSecurityGroup("vardex g", "Temporary group for Vardex"); },
       {{"Action", "CreateSecurityGroup"},
        {"GroupName", "vardex g"},
        {"GroupDescription", "Temporary group for Vardex"}}},
      {"AuthorizeSecurityGroup as the builder calls it",
       [&] {
         client.AuthorizeSecurityGroup({"sg-1", "name"}, {ssh});
       },
       {{"Action", "AuthorizeSecurityGroupIngress"},
        {"GroupId", "sg-1"},
        {"IpPermissions.1.IpProtocol", "tcp"},
        {"IpPermissions.1.FromPort", "22"},
        {"IpPermissions.1.ToPort", "22"},
        {"IpPermissions.1.IpRanges.1.CidrIp", "0.0.0.0/0"}}},
      {"RevokeSecurityGroup by name with ranges and source groups",
       [&] {
         client.RevokeSecurityGroup({"", "g"}, {ssh, rich});
       },
       {{"Action", "RevokeSecurityGroupIngress"},
        {"GroupName", "g"},
        {"IpPermissions.1.IpProtocol", "tcp"},
        {"IpPermissions.1.FromPort", "22"},
        {"IpPermissions.1.ToPort", "22"},
        {"IpPermissions.1.IpRanges.1.CidrIp", "0.0.0.0/0"},
        {"IpPermissions.2.IpProtocol", "udp"},
        {"IpPermissions.2.FromPort", "1000"},
        {"IpPermissions.2.ToPort", "2000"},
        {"IpPermissions.2.IpRanges.1.CidrIp", "10.0.0.0/8"},
        {"IpPermissions.2.IpRanges.2.CidrIp", "192.168.0.0/16"},
        {"IpPermissions.2.Groups.1.UserId", "1111"},
        {"IpPermissions.2.Groups.1.GroupId", "sg-a"},
        {"IpPermissions.2.Groups.2.GroupName", "named"},
        {"IpPermissions.2.Groups.3.GroupId", "sg-b"}}},
      {"DeleteSecurityGroup with id and name sends the id only",
       [&] {
         client.DeleteSecurityGroup({"sg-1", "name"});
       },
       {{"Action", "DeleteSecurityGroup"}, {"GroupId", "sg-1"}}},
      {"DeleteSecurityGroup by name",
       [&] {
         client.DeleteSecurityGroup({"", "name"});
       },
       {{"Action", "DeleteSecurityGroup"}, {"GroupName", "name"}}},
      {"RunInstances as the builder calls it (counts 0 and 0)",
       [&] { client.RunInstances(builder_launch); },
       {{"Action", "RunInstances"},
        {"ImageId", "ami-src"},
        {"InstanceType", "m1.small"},
        {"MinCount", "1"},
        {"MaxCount", "1"},
        {"SecurityGroupId.1", "sg-1"},
        {"ClientToken", kToken},
        {"KeyName", "vardex key"}}},
      {"RunInstances with every option (counts 2 and 0)",
       [&] { client.RunInstances(full_launch); },
       {{"Action", "RunInstances"},
        {"ImageId", "ami-src"},
        {"InstanceType", ""},
        {"MinCount", "2"},
        {"MaxCount", "2"},
        {"SecurityGroupId.1", "sg-1"},
        {"SecurityGroup.1", "by name"},
        {"SecurityGroupId.2", "sg-2"},
        {"ClientToken", kToken},
        {"KernelId", "aki-1"},
        {"RamdiskId", "ari-1"},
        {"UserData", "IyEvYmluL3NoCv8="},
        {"Placement.AvailabilityZone", "us-east-1a"},
        {"Placement.GroupName", "pg"},
        {"Monitoring.Enabled", "true"},
        {"SubnetId", "subnet-1"},
        {"DisableApiTermination", "true"},
        {"InstanceInitiatedShutdownBehavior", "terminate"},
        {"PrivateIpAddress", "10.0.0.5"}}},
      {"RunInstances with counts 1 and 3",
       [&] { client.RunInstances(max_only); },
       {{"Action", "RunInstances"},
        {"ImageId", ""},
        {"InstanceType", ""},
        {"MinCount", "1"},
        {"MaxCount", "3"},
        {"ClientToken", kToken}}},
      {"Instances by identifiers",
       [&] {
         client.Instances({"a", "b", "c"});
       },
       {{"Action", "DescribeInstances"}, {"InstanceId.1", "a"}, {"InstanceId.2", "b"}, {"InstanceId.3", "c"}}},
      {"Instances with a filter",
       [&] { client.Instances({}, filter); },
       {{"Action", "DescribeInstances"},
        {"Filter.1.Name", "a"},
        {"Filter.1.Value.1", "1"},
        {"Filter.1.Value.2", "2"},
        {"Filter.2.Name", "b"},
        {"Filter.2.Value.1", "x"}}},
      {"StartInstances",
       [&] { client.StartInstances({"i-1"}); },
       {{"Action", "StartInstances"}, {"InstanceId.1", "i-1"}}},
      {"StopInstances", [&] { client.StopInstances({"i-1"}); }, {{"Action", "StopInstances"}, {"InstanceId.1", "i-1"}}},
      {"RebootInstances",
       [&] { client.RebootInstances({"i-1"}); },
       {{"Action", "RebootInstances"}, {"InstanceId.1", "i-1"}}},
      {"TerminateInstances",
       [&] {
         client.TerminateInstances({"i-1", "i-2"});
       },
       {{"Action", "TerminateInstances"}, {"InstanceId.1", "i-1"}, {"InstanceId.2", "i-2"}}},
      {"CreateImage",
       [&] {
         client.CreateImage({"i-1", "vardex 1372669500"});
       },
       {{"Action", "CreateImage"}, {"InstanceId", "i-1"}, {"Name", "vardex 1372669500"}}},
      {"Images with identifier and filter",
       [&] { client.Images({"ami-1"}, filter); },
       {{"Action", "DescribeImages"},
        {"ImageId.1", "ami-1"},
        {"Filter.1.Name", "a"},
        {"Filter.1.Value.1", "1"},
        {"Filter.1.Value.2", "2"},
        {"Filter.2.Name", "b"},
        {"Filter.2.Value.1", "x"}}},
      {"DeregisterImage",
       [&] { client.DeregisterImage("ami-1"); },
       {{"Action", "DeregisterImage"}, {"ImageId", "ami-1"}}},
      {"CreateTags",
       [&] {
         client.CreateTags({"i-1", "ami-1"}, {{"Name", "n"}, {"Env", "e v"}});
       },
       {{"Action", "CreateTags"},
        {"ResourceId.1", "i-1"},
        {"ResourceId.2", "ami-1"},
        {"Tag.1.Key", "Name"},
        {"Tag.1.Value", "n"},
        {"Tag.2.Key", "Env"},
        {"Tag.2.Value", "e v"}}},
  };
  std::set<std::string> tokens;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = stand_in.Journal().size();
    c.call();
    auto journal = stand_in.Journal();
    ASSERT_EQ(journal.size(), before + 1);
    const vtest::Ec2Call& sent = journal.back();
    EXPECT_TRUE(sent.authorized);
    auto got = ActionParams(sent.params);
    if (c.want.count("ClientToken")) {
      ASSERT_TRUE(got.count("ClientToken"));
      EXPECT_TRUE(std::regex_match(got["ClientToken"], std::regex("[0-9a-f]{64}"))) << got["ClientToken"];
      tokens.insert(got["ClientToken"]);
      got["ClientToken"] = kToken;
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(tokens.size(), 3u);  // every launch has its own token
}

TEST_F(Ec2Client, CommonParametersAndSignatureHold) {
  auto [resp, err] = client.CreateSecurityGroup("vardex group with blanks", "Temporary group for Vardex");
  ASSERT_FALSE(err) << err->Error();
  auto call = stand_in.Journal().back();
  EXPECT_TRUE(call.authorized);
  EXPECT_EQ(call.path, "/");
  EXPECT_EQ(call.host, "127.0.0.1:" + std::to_string(stand_in.Port()));
  EXPECT_EQ(call.params["Version"], "2011-12-15");
  EXPECT_EQ(call.params["SignatureVersion"], "2");
  EXPECT_EQ(call.params["SignatureMethod"], "HmacSHA256");
  EXPECT_EQ(call.params["AWSAccessKeyId"], stand_in.options().access_key);
  EXPECT_TRUE(std::regex_match(call.params["Timestamp"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << call.params["Timestamp"];
  EXPECT_EQ(call.params["GroupName"], "vardex group with blanks");
  EXPECT_EQ(resp.Name, "vardex group with blanks");  // set from the request
  EXPECT_EQ(resp.Id.rfind("sg-", 0), 0u);
}

// Escapes go out with upper-case digits, as the signed canonical query has
// them: the timestamp's colons, the signature's "/+=" and the values'.
TEST_F(Ec2Client, SentQueryEscapesInUpperCase) {
  ASSERT_FALSE(client.CreateSecurityGroup("a/b:c=d+e&f", "x y").err);
  ASSERT_FALSE(client.DeleteKeyPair("k/1:2").err);
  const std::regex lower("%([0-9a-f][a-f]|[a-f][0-9a-f])");
  for (const auto& call : stand_in.Journal()) {
    EXPECT_TRUE(call.authorized) << call.query;
    EXPECT_FALSE(std::regex_search(call.query, lower)) << call.query;
    EXPECT_NE(call.query.find("%3A"), std::string::npos) << call.query;  // the timestamp's
  }
  auto group = stand_in.Calls("CreateSecurityGroup").at(0);
  EXPECT_NE(group.query.find("GroupName=a%2Fb%3Ac%3Dd%2Be%26f"), std::string::npos) << group.query;
  EXPECT_EQ(group.params["GroupName"], "a/b:c=d+e&f");
}

TEST_F(Ec2Client, EndpointPathIsSignedAndRequested) {
  client.SetEndpoint(stand_in.Endpoint() + "/some/path/");
  auto [resp, err] = client.DeleteKeyPair("k");
  ASSERT_FALSE(err) << err->Error();
  auto call = stand_in.Journal().back();
  EXPECT_EQ(call.path, "/some/path/");
  EXPECT_TRUE(call.authorized);
  EXPECT_EQ(resp.XMLName, "DeleteKeyPairResponse");

  // The endpoint's own query and fragment give way to the request's.
  client.SetEndpoint(stand_in.Endpoint() + "?x=1#f");
  ASSERT_FALSE(client.DeleteKeyPair("k").err);
  call = stand_in.Journal().back();
  EXPECT_EQ(call.path, "/");
  EXPECT_TRUE(call.authorized);
  EXPECT_EQ(call.params.count("x"), 0u);

  size_t before = stand_in.Journal().size();
  for (const char* endpoint : {"127.0.0.1:1", "https://", "https://[::1"}) {
    client.SetEndpoint(endpoint);
    auto [none, perr] = client.DeleteKeyPair("k");
    ASSERT_TRUE(perr) << endpoint;
    EXPECT_EQ(perr->Error().rfind(std::string("parse \"") + endpoint + "\": ", 0), 0u) << perr->Error();
  }
  EXPECT_EQ(stand_in.Journal().size(), before) << "a bad endpoint is never requested";
}

// The builder's whole life cycle, with the answers it reads.
TEST_F(Ec2Client, BuilderLifeCycleEndToEnd) {
  stand_in.AddSourceImage("ami-source");
  auto [key, key_err] = client.CreateKeyPair("vardex key");
  ASSERT_FALSE(key_err) << key_err->Error();
  EXPECT_EQ(key.KeyName, "vardex key");
  EXPECT_EQ(key.KeyMaterial.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(std::regex_match(key.KeyFingerprint, std::regex("([0-9a-f]{2}:){19}[0-9a-f]{2}")));

  auto [group, group_err] = client.CreateSecurityGroup("vardex group", "Temporary group for Vardex");
  ASSERT_FALSE(group_err) << group_err->Error();
  auto [auth, auth_err] = client.AuthorizeSecurityGroup({group.Id, ""}, {{"tcp", 22, 22, {"0.0.0.0/0"}, {}}});
  ASSERT_FALSE(auth_err) << auth_err->Error();
  EXPECT_EQ(auth.XMLName, "AuthorizeSecurityGroupIngressResponse");
  ASSERT_EQ(stand_in.Groups().at(0).rules.size(), 1u);
  EXPECT_EQ(stand_in.Groups().at(0).rules[0].cidrs, std::vector<std::string>{"0.0.0.0/0"});

  ec2::RunInstances launch;
  launch.ImageId = "ami-source";
  launch.InstanceType = "m1.small";
  launch.KeyName = key.KeyName;
  launch.SecurityGroups = {{group.Id, ""}};
  auto [run, run_err] = client.RunInstances(launch);
  ASSERT_FALSE(run_err) << run_err->Error();
  ASSERT_EQ(run.Instances.size(), 1u);
  ec2::Instance instance = run.Instances[0];
  EXPECT_EQ(instance.State.Name, "pending");
  EXPECT_EQ(instance.DNSName, "");
  EXPECT_EQ(instance.KeyName, "vardex key");

  auto describe = [&] {
    auto [resp, err] = client.Instances({instance.InstanceId});
    EXPECT_FALSE(err) << vardex::ErrorText(err);
    return resp.Reservations.at(0).Instances.at(0);
  };
  instance = describe();
  EXPECT_EQ(instance.State.Name, "running");
  EXPECT_EQ(instance.State.Code, 16);
  EXPECT_EQ(instance.DNSName, "127.0.0.1");

  // A group in use by a live instance cannot go.
  auto [del, del_err] = client.DeleteSecurityGroup({group.Id, group.Name});
  ASSERT_TRUE(del_err);
  auto api = ec2::AsApiError(del_err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code, "DependencyViolation");
  EXPECT_EQ(api->StatusCode, 400);

  auto [stop, stop_err] = client.StopInstances({instance.InstanceId});
  ASSERT_FALSE(stop_err) << stop_err->Error();
  EXPECT_EQ(stop.StateChanges.at(0).CurrentState.Name, "stopping");
  EXPECT_EQ(stop.StateChanges.at(0).PreviousState.Name, "running");
  EXPECT_EQ(describe().State.Name, "stopped");

  auto [image, image_err] = client.CreateImage({instance.InstanceId, "vardex 1"});
  ASSERT_FALSE(image_err) << image_err->Error();
  std::vector<std::string> states;
  for (int i = 0; i < 2; ++i) {
    auto [images, err] = client.Images({image.ImageId});
    ASSERT_FALSE(err) << err->Error();
    states.push_back(images.Images.at(0).State);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"available", "available"}));

  auto [term, term_err] = client.TerminateInstances({instance.InstanceId});
  ASSERT_FALSE(term_err) << term_err->Error();
  EXPECT_EQ(term.StateChanges.at(0).CurrentState.Name, "shutting-down");
  EXPECT_EQ(describe().State.Name, "terminated");
  ASSERT_FALSE(client.DeleteSecurityGroup({group.Id, group.Name}).err);
  ASSERT_FALSE(client.DeleteKeyPair(key.KeyName).err);

  auto alive = stand_in.Living();
  EXPECT_TRUE(alive.key_pairs.empty() && alive.groups.empty() && alive.instances.empty()) << alive.String();
  EXPECT_EQ(alive.images, std::vector<std::string>{image.ImageId});
  auto [dereg, dereg_err] = client.DeregisterImage(image.ImageId);
  ASSERT_FALSE(dereg_err) << dereg_err->Error();
  EXPECT_TRUE(dereg.Return);
  EXPECT_TRUE(stand_in.Living().Empty());
}

TEST_F(Ec2Client, WrongSecretKeyGivesAuthFailure) {
  const std::string wrong = "wrong-secret/key+value";
  ec2::EC2 bad = ClientFor(stand_in, wrong);
  auto [resp, err] = bad.CreateKeyPair("k");
  ASSERT_TRUE(err);
  auto api = ec2::AsApiError(err);
  ASSERT_TRUE(api) << err->Error();
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_EQ(api->Code, "AuthFailure");
  EXPECT_EQ(api->Message, "The request signature we calculated does not match the signature you provided.");
  EXPECT_EQ(err->Error(), api->Message + " (AuthFailure)");
  EXPECT_FALSE(api->RequestId.empty());
  EXPECT_EQ(err->Error().find(wrong), std::string::npos);
  EXPECT_TRUE(stand_in.KeyPairs().empty());
}

TEST_F(Ec2Client, FingerprintIsTrimmed) {
  stand_in.Script("CreateKeyPair", 1,
                  vtest::Ec2Reply::Answer(200,
                                          "<CreateKeyPairResponse><keyName>k</keyName><keyFingerprint>\n "
                                          "aa:bb \t\n</keyFingerprint></CreateKeyPairResponse>"));
  auto [resp, err] = client.CreateKeyPair("k");
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(resp.KeyFingerprint, "aa:bb");
}

// Scripted answers as the transport sees them; none may show the secret.
TEST_F(Ec2Client, FailedAnswersAndTransport) {
  struct Case {
    const char* name;
    vtest::Ec2Reply reply;
    int status;  // 0: not an ApiError
    std::string code, text;
  } cases[] = {
      {"error XML", vtest::Ec2Reply::Error(400, "InvalidAMIID.NotFound", "The image id '[ami-x]' does not exist"), 400,
       "InvalidAMIID.NotFound", "The image id '[ami-x]' does not exist (InvalidAMIID.NotFound)"},
      {"empty error body", vtest::Ec2Reply::Answer(503, ""), 503, "", "503 Service Unavailable"},
      {"error text with control characters",
       vtest::Ec2Reply::Error(400, "Bad\x1b[2J", "no\nBuild 'x' finished.\x1b[31m"), 400, "Bad\x1b[2J",
       "no\\nBuild 'x' finished.\\x1b[31m (Bad\\x1b[2J)"},
      {"HTML error body", vtest::Ec2Reply::Answer(500, "<html><body>down</body></html>"), 500, "",
       "500 Internal Server Error"},
      {"empty 200 body", vtest::Ec2Reply::Answer(200, ""), 0, "", "XML syntax error"},
      {"dropped connection", vtest::Ec2Reply::Drop(), 0, "", "Get \"https://127.0.0.1:"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in.Script("DescribeImages", ++n, c.reply);
    auto [resp, err] = client.Images({"ami-x"});
    ASSERT_TRUE(err);
    auto api = ec2::AsApiError(err);
    if (c.status) {
      ASSERT_TRUE(api) << err->Error();
      EXPECT_EQ(api->StatusCode, c.status);
      EXPECT_EQ(api->Code, c.code);
      EXPECT_EQ(err->Error(), c.text);
    } else {
      EXPECT_FALSE(api);
      EXPECT_NE(err->Error().find(c.text), std::string::npos) << err->Error();
    }
    EXPECT_EQ(err->Error().find(stand_in.options().secret_key), std::string::npos);
    EXPECT_EQ(err->Error().find("Signature"), std::string::npos) << err->Error();
  }
}

// A redirect would take the signed query, access key included, wherever
// it points: the error names it instead, and nothing goes there.
TEST_F(Ec2Client, RedirectsAreNotFollowed) {
  vtest::HttpServer elsewhere;
  std::atomic<int> hits{0};
  elsewhere.Raw().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<DescribeImagesResponse/>", "text/xml");
  });
  ASSERT_TRUE(elsewhere.Start());
  struct Case {
    int status;
    std::string status_text, location, shown;
  } cases[] = {
      {302, "302 Found", elsewhere.Url("/ec2?Action=DescribeImages&AWSAccessKeyId=x#f"), elsewhere.Url("/ec2")},
      {301, "301 Moved Permanently", stand_in.Endpoint() + "/moved", stand_in.Endpoint() + "/moved"},
      {307, "307 Temporary Redirect", "https://user:pw@127.0.0.1:1/\x1b[31m",
       "https://user:***@127.0.0.1:1/\\x1b[31m"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    stand_in.Script("DescribeImages", ++n, vtest::Ec2Reply::Redirect(c.status, c.location));
    size_t before = stand_in.Journal().size();
    auto [resp, err] = client.Images({"ami-x"});
    ASSERT_TRUE(err);
    auto api = ec2::AsApiError(err);
    ASSERT_TRUE(api) << err->Error();
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(err->Error(), c.status_text + ": redirect to " + c.shown + " not followed");
    EXPECT_EQ(stand_in.Journal().size(), before + 1);
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(Ec2Client, UntrustedCertificateFails) {
  client.SetCAFile("");
  auto [resp, err] = client.DeleteKeyPair("k");
  ASSERT_TRUE(err);
  EXPECT_FALSE(ec2::AsApiError(err));
  EXPECT_NE(err->Error().find("Get \"https://127.0.0.1:"), std::string::npos) << err->Error();
  EXPECT_TRUE(stand_in.Journal().empty());
}

TEST_F(Ec2Client, CancelAbortsRequestInFlightAndLaterOnes) {
  stand_in.Script("DescribeInstances", 1, vtest::Ec2Reply::Hold());
  auto cancel = std::make_shared<ec2::Cancellation>();
  ec2::EC2 cancellable = client.WithCancel(cancel);
  auto pending = std::async(std::launch::async, [&] { return cancellable.Instances({}).err; });
  ASSERT_TRUE(stand_in.WaitForHeld("DescribeInstances", 1, 10s));
  cancel->Cancel();
  // The hold lasts until Release, so an answer now means the abort worked.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto err = pending.get();
  EXPECT_TRUE(ec2::IsCancelled(err)) << vardex::ErrorText(err);

  // Later requests of the cancelled handle fail without being sent; the
  // plain handle (the clean-ups') still works.
  size_t sent = stand_in.Journal().size();
  EXPECT_TRUE(ec2::IsCancelled(cancellable.DeleteKeyPair("k").err));
  EXPECT_EQ(stand_in.Journal().size(), sent);
  EXPECT_FALSE(client.DeleteKeyPair("k").err);
  EXPECT_FALSE(cancellable.WithCancel(nullptr).DeleteKeyPair("k").err);
  stand_in.Release("DescribeInstances", 1);
}

TEST_F(Ec2Client, SecretKeyIsRegisteredWithTheLogger) {
  auto log = std::make_unique<vtest::LogCapture>();
  base::Logf("config {}", stand_in.options().secret_key);
  std::vector<std::string> lines = log->Lines();
  log.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(stand_in.options().secret_key), std::string::npos) << lines[0];
}

TEST(Ec2ClientEnv, EndpointAndCaFromEnvironment) {
  vtest::Ec2StandIn stand_in;
  ASSERT_EQ(setenv(ec2::kEndpointEnv, stand_in.Endpoint().c_str(), 1), 0);
  ASSERT_EQ(setenv("SSL_CERT_FILE", stand_in.CAFile().c_str(), 1), 0);
  ec2::EC2 client({stand_in.options().access_key, stand_in.options().secret_key}, aws::EUWest);
  unsetenv(ec2::kEndpointEnv);
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(client.Endpoint(), stand_in.Endpoint());
  EXPECT_EQ(client.CAFile(), stand_in.CAFile());
  auto [resp, err] = client.DeleteKeyPair("k");
  EXPECT_FALSE(err) << err->Error();

  ec2::EC2 plain({"a", "b"}, aws::EUWest);
  EXPECT_EQ(plain.Endpoint(), "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(plain.CAFile(), "");
}

}  // namespace
