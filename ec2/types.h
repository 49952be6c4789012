// Argument and answer records of the EC2 actions. Answers are filled from
// the XML by element path (see xml.h); fields without a matching element
// stay empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ec2 {

// Filter name to values; parameters visit the names in byte order.
class Filter {
 public:
  void Add(const std::string& name, const std::vector<std::string>& values);
  const std::map<std::string, std::vector<std::string>>& Values() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct SecurityGroup {
  std::string Id;
  std::string Name;
};

struct UserSecurityGroup {
  std::string Id;
  std::string Name;
  std::string OwnerId;
};

struct IPPerm {
  std::string Protocol;
  int FromPort = 0;
  int ToPort = 0;
  std::vector<std::string> SourceIPs;
  std::vector<UserSecurityGroup> SourceGroups;
};

// Launch options. MinCount and MaxCount both 0 request one instance; only
// MaxCount 0 requests MinCount.
struct RunInstances {
  std::string ImageId;
  int MinCount = 0;
  int MaxCount = 0;
  std::string KeyName;
  std::string InstanceType;
  std::vector<SecurityGroup> SecurityGroups;
  std::string KernelId;
  std::string RamdiskId;
  std::string UserData;  // raw bytes, sent in Base64
  std::string AvailZone;
  std::string PlacementGroupName;
  bool Monitoring = false;
  std::string SubnetId;
  bool DisableAPITermination = false;
  std::string ShutdownBehavior;
  std::string PrivateIPAddress;
  // The launch's idempotency token; empty: a fresh one. A caller that keeps
  // it can find the launch's instances even when the answer was lost.
  std::string ClientToken;
};

struct CreateImage {
  std::string InstanceId;
  std::string Name;
};

struct Tag {
  std::string Key;
  std::string Value;
};

// ---- answers ----

struct SimpleResp {
  std::string XMLName;  // local name of the root element
  std::string RequestId;
};

struct CreateKeyPairResp {
  std::string RequestId;
  std::string KeyName;
  std::string KeyFingerprint;
  std::string KeyMaterial;  // PEM text of the private key
};

struct CreateSecurityGroupResp {
  std::string Id;
  std::string Name;
  std::string RequestId;
};

struct InstanceState {
  int Code = 0;
  std::string Name;
};

struct Instance {
  std::string InstanceId;
  std::string InstanceType;
  std::string ImageId;
  std::string PrivateDNSName;
  std::string DNSName;
  std::string KeyName;
  int AMILaunchIndex = 0;
  std::string Hypervisor;
  std::string VirtType;
  std::string Monitoring;
  std::string AvailZone;
  std::string PlacementGroupName;
  InstanceState State;
  std::vector<Tag> Tags;
};

struct RunInstancesResp {
  std::string RequestId;
  std::string ReservationId;
  std::string OwnerId;
  std::vector<SecurityGroup> SecurityGroups;
  std::vector<Instance> Instances;
};

struct Reservation {
  std::string ReservationId;
  std::string OwnerId;
  std::string RequesterId;
  std::vector<SecurityGroup> SecurityGroups;
  std::vector<Instance> Instances;
};

struct InstancesResp {
  std::string RequestId;
  std::vector<Reservation> Reservations;
};

struct InstanceStateChange {
  std::string InstanceId;
  InstanceState CurrentState;
  InstanceState PreviousState;
};

struct StopInstanceResp {
  std::string RequestId;
  std::vector<InstanceStateChange> StateChanges;
};

struct TerminateInstancesResp {
  std::string RequestId;
  std::vector<InstanceStateChange> StateChanges;
};

struct StartInstanceResp {
  std::string RequestId;
  std::vector<InstanceStateChange> StateChanges;
};

struct CreateImageResp {
  std::string RequestId;
  std::string ImageId;
};

struct BlockDeviceMapping {
  std::string DeviceName;
  std::string VirtualName;
  std::string SnapshotId;
  std::string VolumeType;
  int64_t VolumeSize = 0;
  bool DeleteOnTermination = false;
  int64_t IOPS = 0;
};

struct Image {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string State;
  std::string Location;
  bool Public = false;
  std::string Architecture;
  std::string Platform;
  std::vector<std::string> ProductCodes;
  std::string KernelId;
  std::string RamdiskId;
  std::string StateReason;
  std::string OwnerId;
  std::string OwnerAlias;
  std::string RootDeviceType;
  std::string RootDeviceName;
  std::string VirtualizationType;
  std::string Hypervisor;
  std::vector<BlockDeviceMapping> BlockDevices;
};

struct ImagesResp {
  std::string RequestId;
  std::vector<Image> Images;
};

struct DeregisterImageResp {
  std::string RequestId;
  bool Return = false;
};

}  // namespace ec2
