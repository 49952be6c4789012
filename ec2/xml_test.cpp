#include <gtest/gtest.h>

#include <functional>

#include "ec2/xml.h"

namespace {

// A DescribeInstances answer in the service's layout: items nest inside
// items (groupSet and tagSet inside each instance of each reservation).
const char* kDescribeInstances = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2011-12-15/">
  <requestId>98e3c9a4-848c-4d6d-8e8a-b1bdEXAMPLE</requestId>
  <reservationSet>
    <item>
      <reservationId>r-b27e30d9</reservationId>
      <ownerId>999988887777</ownerId>
      <groupSet>
        <item><groupId>sg-2eac845a</groupId><groupName>default</groupName></item>
      </groupSet>
      <instancesSet>
        <item>
          <instanceId>i-c5cd56af</instanceId>
          <imageId>ami-1a2b3c4d</imageId>
          <instanceState><code>16</code><name>running</name></instanceState>
          <privateDnsName>domU-12-31-39-10-56-34.compute-1.internal</privateDnsName>
          <dnsName>ec2-174-129-165-232.compute-1.amazonaws.com</dnsName>
          <reason/>
          <keyName>GSG_Keypair</keyName>
          <amiLaunchIndex>2</amiLaunchIndex>
          <productCodes/>
          <instanceType>m1.small</instanceType>
          <placement><availabilityZone>us-east-1b</availabilityZone><groupName>pg-1</groupName></placement>
          <monitoring><state>disabled</state></monitoring>
          <groupSet><item><groupId>sg-inner</groupId><groupName>inner</groupName></item></groupSet>
          <virtualizationType>paravirtual</virtualizationType>
          <tagSet>
            <item><key>Name</key><value>first</value></item>
            <item><key>Env</key><value>a &amp; b</value></item>
          </tagSet>
          <hypervisor>xen</hypervisor>
        </item>
        <item>
          <instanceId>i-second</instanceId>
          <instanceState><code>0</code><name>pending</name></instanceState>
          <dnsName/>
        </item>
      </instancesSet>
      <requesterId>854251627541</requesterId>
    </item>
    <item>
      <reservationId>r-other</reservationId>
      <instancesSet><item><instanceId>i-third</instanceId></item></instancesSet>
    </item>
  </reservationSet>
</DescribeInstancesResponse>)";

TEST(Ec2Xml, DescribeInstancesWithNestedItems) {
  ec2::InstancesResp resp;
  ASSERT_FALSE(ec2::DecodeXml(kDescribeInstances, resp));
  EXPECT_EQ(resp.RequestId, "98e3c9a4-848c-4d6d-8e8a-b1bdEXAMPLE");
  ASSERT_EQ(resp.Reservations.size(), 2u);
  const auto& r = resp.Reservations[0];
  EXPECT_EQ(r.ReservationId, "r-b27e30d9");
  EXPECT_EQ(r.OwnerId, "999988887777");
  EXPECT_EQ(r.RequesterId, "854251627541");
  ASSERT_EQ(r.SecurityGroups.size(), 1u);  // the instance's own groupSet is not the reservation's
  EXPECT_EQ(r.SecurityGroups[0].Id, "sg-2eac845a");
  EXPECT_EQ(r.SecurityGroups[0].Name, "default");
  ASSERT_EQ(r.Instances.size(), 2u);
  const auto& i = r.Instances[0];
  EXPECT_EQ(i.InstanceId, "i-c5cd56af");
  EXPECT_EQ(i.ImageId, "ami-1a2b3c4d");
  EXPECT_EQ(i.State.Code, 16);
  EXPECT_EQ(i.State.Name, "running");
  EXPECT_EQ(i.PrivateDNSName, "domU-12-31-39-10-56-34.compute-1.internal");
  EXPECT_EQ(i.DNSName, "ec2-174-129-165-232.compute-1.amazonaws.com");
  EXPECT_EQ(i.KeyName, "GSG_Keypair");
  EXPECT_EQ(i.AMILaunchIndex, 2);
  EXPECT_EQ(i.InstanceType, "m1.small");
  EXPECT_EQ(i.AvailZone, "us-east-1b");
  EXPECT_EQ(i.PlacementGroupName, "pg-1");
  EXPECT_EQ(i.Monitoring, "disabled");
  EXPECT_EQ(i.VirtType, "paravirtual");
  EXPECT_EQ(i.Hypervisor, "xen");
  ASSERT_EQ(i.Tags.size(), 2u);
  EXPECT_EQ(i.Tags[1].Key, "Env");
  EXPECT_EQ(i.Tags[1].Value, "a & b");
  EXPECT_EQ(r.Instances[1].InstanceId, "i-second");
  EXPECT_EQ(r.Instances[1].State.Name, "pending");
  EXPECT_EQ(r.Instances[1].DNSName, "");
  EXPECT_EQ(resp.Reservations[1].Instances.at(0).InstanceId, "i-third");
}

TEST(Ec2Xml, LocalNamesIgnoreNamespacePrefixes) {
  const char* body = R"(<e:CreateImageResponse xmlns:e="http://ec2.amazonaws.com/doc/2011-12-15/">
    <e:requestId>req</e:requestId><e:imageId>ami-4fa54026</e:imageId><e:unknown><e:imageId>no</e:imageId></e:unknown>
    </e:CreateImageResponse>)";
  ec2::CreateImageResp resp;
  ASSERT_FALSE(ec2::DecodeXml(body, resp));
  EXPECT_EQ(resp.RequestId, "req");
  EXPECT_EQ(resp.ImageId, "ami-4fa54026");

  ec2::SimpleResp simple;
  ASSERT_FALSE(ec2::DecodeXml(R"(<x:DeleteKeyPairResponse xmlns:x="urn:x"><x:requestId>r1</x:requestId>
    <x:return>true</x:return></x:DeleteKeyPairResponse>)",
                              simple));
  EXPECT_EQ(simple.XMLName, "DeleteKeyPairResponse");
  EXPECT_EQ(simple.RequestId, "r1");
}

TEST(Ec2Xml, RunInstancesAndStateChanges) {
  const char* run = R"(<RunInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2011-12-15/">
  <requestId>r-req</requestId><reservationId>r-47a5402e</reservationId><ownerId>999988887777</ownerId>
  <groupSet><item><groupId>sg-1</groupId><groupName>vardex g</groupName></item></groupSet>
  <instancesSet><item><instanceId>i-2ba64342</instanceId><instanceState><code>0</code><name>pending</name>
  </instanceState><groupSet><item><groupId>sg-1</groupId></item></groupSet></item>
  <item><instanceId>i-2bc64242</instanceId><amiLaunchIndex>1</amiLaunchIndex></item></instancesSet>
  </RunInstancesResponse>)";
  ec2::RunInstancesResp resp;
  ASSERT_FALSE(ec2::DecodeXml(run, resp));
  EXPECT_EQ(resp.ReservationId, "r-47a5402e");
  EXPECT_EQ(resp.OwnerId, "999988887777");
  ASSERT_EQ(resp.SecurityGroups.size(), 1u);
  EXPECT_EQ(resp.SecurityGroups[0].Name, "vardex g");
  ASSERT_EQ(resp.Instances.size(), 2u);
  EXPECT_EQ(resp.Instances[0].State.Name, "pending");
  EXPECT_EQ(resp.Instances[1].AMILaunchIndex, 1);

  const char* stop = R"(<StopInstancesResponse><requestId>s</requestId><instancesSet><item>
  <instanceId>i-10a64379</instanceId><currentState><code>64</code><name>stopping</name></currentState>
  <previousState><code>16</code><name>running</name></previousState></item></instancesSet></StopInstancesResponse>)";
  ec2::StopInstanceResp s;
  ASSERT_FALSE(ec2::DecodeXml(stop, s));
  ASSERT_EQ(s.StateChanges.size(), 1u);
  EXPECT_EQ(s.StateChanges[0].InstanceId, "i-10a64379");
  EXPECT_EQ(s.StateChanges[0].CurrentState.Code, 64);
  EXPECT_EQ(s.StateChanges[0].CurrentState.Name, "stopping");
  EXPECT_EQ(s.StateChanges[0].PreviousState.Name, "running");
  ec2::TerminateInstancesResp t;
  ASSERT_FALSE(ec2::DecodeXml(stop, t));
  EXPECT_EQ(t.StateChanges.at(0).PreviousState.Code, 16);
}

TEST(Ec2Xml, DescribeImagesAndDeregister) {
  const char* body = R"(<DescribeImagesResponse xmlns="http://ec2.amazonaws.com/doc/2011-12-15/">
  <requestId>img-req</requestId><imagesSet><item>
    <imageId>ami-1a2b3c4d</imageId><imageLocation>amazon/getting-started</imageLocation>
    <imageState>available</imageState><imageOwnerId>123456789012</imageOwnerId><isPublic>true</isPublic>
    <productCodes><item><productCode>774F4FF8</productCode><type>marketplace</type></item></productCodes>
    <architecture>i386</architecture><imageType>machine</imageType><kernelId>aki-1</kernelId>
    <ramdiskId>ari-1</ramdiskId><imageOwnerAlias>amazon</imageOwnerAlias><name>getting-started</name>
    <description>Image Description</description><rootDeviceType>ebs</rootDeviceType>
    <rootDeviceName>/dev/sda</rootDeviceName><blockDeviceMapping>
      <item><deviceName>/dev/sda1</deviceName><ebs><snapshotId>snap-1a2b3c4d</snapshotId>
        <volumeSize>15</volumeSize><deleteOnTermination>false</deleteOnTermination>
        <volumeType>io1</volumeType><iops>4000000000</iops></ebs></item>
      <item><deviceName>/dev/sdb</deviceName><virtualName>ephemeral0</virtualName></item>
    </blockDeviceMapping><virtualizationType>paravirtual</virtualizationType><hypervisor>xen</hypervisor>
    <platform>windows</platform>
  </item><item><imageId>ami-2</imageId><imageState>failed</imageState></item></imagesSet></DescribeImagesResponse>)";
  ec2::ImagesResp resp;
  ASSERT_FALSE(ec2::DecodeXml(body, resp));
  ASSERT_EQ(resp.Images.size(), 2u);
  const auto& i = resp.Images[0];
  EXPECT_EQ(i.Id, "ami-1a2b3c4d");
  EXPECT_EQ(i.Location, "amazon/getting-started");
  EXPECT_EQ(i.State, "available");
  EXPECT_EQ(i.OwnerId, "123456789012");
  EXPECT_TRUE(i.Public);
  EXPECT_EQ(i.ProductCodes, std::vector<std::string>{"774F4FF8"});
  EXPECT_EQ(i.Architecture, "i386");
  EXPECT_EQ(i.Type, "machine");
  EXPECT_EQ(i.KernelId, "aki-1");
  EXPECT_EQ(i.RamdiskId, "ari-1");
  EXPECT_EQ(i.OwnerAlias, "amazon");
  EXPECT_EQ(i.Name, "getting-started");
  EXPECT_EQ(i.Description, "Image Description");
  EXPECT_EQ(i.RootDeviceType, "ebs");
  EXPECT_EQ(i.RootDeviceName, "/dev/sda");
  EXPECT_EQ(i.VirtualizationType, "paravirtual");
  EXPECT_EQ(i.Hypervisor, "xen");
  EXPECT_EQ(i.Platform, "windows");
  ASSERT_EQ(i.BlockDevices.size(), 2u);
  EXPECT_EQ(i.BlockDevices[0].SnapshotId, "snap-1a2b3c4d");
  EXPECT_EQ(i.BlockDevices[0].VolumeSize, 15);
  EXPECT_FALSE(i.BlockDevices[0].DeleteOnTermination);
  EXPECT_EQ(i.BlockDevices[0].VolumeType, "io1");
  EXPECT_EQ(i.BlockDevices[0].IOPS, 4000000000LL);
  EXPECT_EQ(i.BlockDevices[1].VirtualName, "ephemeral0");
  EXPECT_EQ(resp.Images[1].State, "failed");

  ec2::DeregisterImageResp d;
  ASSERT_FALSE(
      ec2::DecodeXml("<DeregisterImageResponse><requestId>d</requestId><return>true</return>"
                     "</DeregisterImageResponse>",
                     d));
  EXPECT_TRUE(d.Return);
}

TEST(Ec2Xml, KeyPairKeepsKeyMaterialLines) {
  const char* body =
      "<CreateKeyPairResponse><requestId>k</requestId><keyName>vardex k</keyName>"
      "<keyFingerprint>\n  1f:51:ae:28:bf:89:e9:d8:1f:25:5d:37:2d:7d:b8:ca:9f:f5:f1:6f \n</keyFingerprint>"
      "<keyMaterial>-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----</keyMaterial>"
      "</CreateKeyPairResponse>";
  ec2::CreateKeyPairResp resp;
  ASSERT_FALSE(ec2::DecodeXml(body, resp));
  EXPECT_EQ(resp.KeyName, "vardex k");
  // Decoding keeps the text as received; CreateKeyPair trims the fingerprint.
  EXPECT_EQ(resp.KeyFingerprint, "\n  1f:51:ae:28:bf:89:e9:d8:1f:25:5d:37:2d:7d:b8:ca:9f:f5:f1:6f \n");
  EXPECT_EQ(resp.KeyMaterial, "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----");

  ec2::CreateSecurityGroupResp g;
  ASSERT_FALSE(
      ec2::DecodeXml("<CreateSecurityGroupResponse><requestId>g</requestId><return>true</return>"
                     "<groupId>sg-0a42d66a</groupId></CreateSecurityGroupResponse>",
                     g));
  EXPECT_EQ(g.Id, "sg-0a42d66a");
  EXPECT_EQ(g.Name, "");
}

TEST(Ec2Xml, ErrorAnswer) {
  ec2::XmlErrors errs;
  ASSERT_FALSE(
      ec2::DecodeXml("<Response><Errors><Error><Code>InvalidGroup.NotFound</Code><Message>The security "
                     "group 'sg-1' does not exist</Message></Error></Errors>"
                     "<RequestID>a3b1e2c4</RequestID></Response>",
                     errs));
  EXPECT_EQ(errs.RequestId, "a3b1e2c4");
  ASSERT_EQ(errs.Errors.size(), 1u);
  EXPECT_EQ(errs.Errors[0].Code, "InvalidGroup.NotFound");
  EXPECT_EQ(errs.Errors[0].Message, "The security group 'sg-1' does not exist");
}

TEST(Ec2Xml, FailuresAndMissingElements) {
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  } cases[] = {
      {"empty body", "", true},
      {"not well-formed", "<CreateImageResponse><imageId>x</CreateImageResponse>", true},
      {"well-formed without the elements", "<Other><nothing/></Other>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ec2::CreateImageResp resp;
    auto err = ec2::DecodeXml(c.body, resp);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << vardex::ErrorText(err);
    EXPECT_EQ(resp.ImageId, "");
  }
  ec2::InstancesResp bad_int;
  auto err = ec2::DecodeXml(
      "<R><reservationSet><item><instancesSet><item><amiLaunchIndex>two</amiLaunchIndex>"
      "</item></instancesSet></item></reservationSet></R>",
      bad_int);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("two"), std::string::npos) << err->Error();
  ec2::DeregisterImageResp bad_bool;
  EXPECT_TRUE(ec2::DecodeXml("<R><return>maybe</return></R>", bad_bool));
}

// What an answer names reaches requests, log lines and files: each
// identifier has its documented form, or the decode fails naming it.
TEST(Ec2Xml, IdentifiersMustHaveTheirDocumentedForm) {
  auto instance = [](const std::string& inner) {
    ec2::InstancesResp resp;
    auto err = ec2::DecodeXml("<R><reservationSet><item><groupSet><item>" + inner +
                                  "</item></groupSet><instancesSet><item>" + inner +
                                  "</item></instancesSet></item></reservationSet></R>",
                              resp);
    return vardex::ErrorText(err);
  };
  auto image = [](const std::string& inner) {
    ec2::ImagesResp resp;
    return vardex::ErrorText(ec2::DecodeXml("<R><imagesSet><item>" + inner + "</item></imagesSet></R>", resp));
  };
  auto created = [](const std::string& inner) {
    ec2::CreateImageResp resp;
    return vardex::ErrorText(ec2::DecodeXml("<R>" + inner + "</R>", resp));
  };
  auto changed = [](const std::string& inner) {
    ec2::TerminateInstancesResp resp;
    return vardex::ErrorText(ec2::DecodeXml("<R><instancesSet><item>" + inner + "</item></instancesSet></R>", resp));
  };
  auto group = [](const std::string& inner) {
    ec2::CreateSecurityGroupResp resp;
    return vardex::ErrorText(ec2::DecodeXml("<R>" + inner + "</R>", resp));
  };
  auto key = [](const std::string& inner) {
    ec2::CreateKeyPairResp resp;
    return vardex::ErrorText(ec2::DecodeXml("<R>" + inner + "</R>", resp));
  };
  struct Case {
    std::function<std::string(const std::string&)> decode;
    std::string inner, error;  // error empty: decodes
  } cases[] = {
      {created, "<imageId>ami-0123456789abcdef0</imageId>", ""},
      {created, "<imageId>ami-1a2b3c4d</imageId>", ""},
      {created, "<imageId>ami-1\"\nsystem(\"id\")\n</imageId>",
       "invalid imageId in the EC2 answer: \"ami-1\\\"\\nsystem(\\\"id\\\")\\n\""},
      {created, "<imageId>ami-</imageId>", "invalid imageId in the EC2 answer: \"ami-\""},
      {created, "<imageId>snap-1a2b3c4d</imageId>", "invalid imageId in the EC2 answer: \"snap-1a2b3c4d\""},
      {created, "<imageId> ami-1</imageId>", "invalid imageId in the EC2 answer: \" ami-1\""},
      {created, "<imageId>ami-" + std::string(65, 'a') + "</imageId>", "~invalid imageId"},
      {instance,
       "<instanceId>i-0abc123def4567890</instanceId><imageId>ami-1</imageId><groupId>sg-0a1b</groupId>"
       "<groupName>vardex 0f1e</groupName><keyName>GSG_Keypair</keyName>"
       "<dnsName>ec2-174-129-165-232.compute-1.amazonaws.com</dnsName><privateDnsName>10.0.0.1</privateDnsName>"
       "<placement><availabilityZone>us-east-1b</availabilityZone></placement>",
       ""},
      {instance, "<instanceId>i-1;rm</instanceId>", "invalid instanceId in the EC2 answer: \"i-1;rm\""},
      {instance, "<groupId>sg-1'</groupId>", "invalid groupId in the EC2 answer: \"sg-1'\""},
      {instance, "<groupName>a\nb</groupName>", "invalid groupName in the EC2 answer: \"a\\nb\""},
      {instance, "<keyName>k\x1b[31m</keyName>", "invalid keyName in the EC2 answer: \"k\\x1b[31m\""},
      {instance, "<dnsName>host\nBuild 'x' finished.</dnsName>", "~invalid dnsName in the EC2 answer: \"host\\n"},
      {instance, "<placement><availabilityZone>us-east-1\"</availabilityZone></placement>",
       "invalid placement>availabilityZone in the EC2 answer: \"us-east-1\\\"\""},
      {image, "<imageId>aki-1a2b</imageId><kernelId>aki-1a2b</kernelId><ramdiskId>ari-3c4d</ramdiskId>"
              "<blockDeviceMapping><item><ebs><snapshotId>snap-0a1b2c3d4e5f60718</snapshotId></ebs></item>"
              "</blockDeviceMapping>",
       ""},
      {image, "<kernelId>ari-1</kernelId>", "invalid kernelId in the EC2 answer: \"ari-1\""},
      {image, "<blockDeviceMapping><item><ebs><snapshotId>snap-1&#13;</snapshotId></ebs></item></blockDeviceMapping>",
       "invalid ebs>snapshotId in the EC2 answer: \"snap-1\\r\""},
      {changed, "<instanceId>i-2\n</instanceId>", "invalid instanceId in the EC2 answer: \"i-2\\n\""},
      {group, "<groupId>sg-9 </groupId>", "invalid groupId in the EC2 answer: \"sg-9 \""},
      {key, "<keyName>vardex 1f\n</keyName>", "invalid keyName in the EC2 answer: \"vardex 1f\\n\""},
  };
  for (const auto& c : cases) {
    std::string got = c.decode(c.inner);
    if (!c.error.empty() && c.error[0] == '~') {
      EXPECT_NE(got.find(c.error.substr(1)), std::string::npos) << c.inner << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.inner;
    }
  }
}

}  // namespace
