// Account credentials, the region table and the percent-encoding that the
// EC2 Query API signs.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace aws {

struct Auth {
  std::string AccessKey;
  // Used only as the signing key; never sent, logged or shown.
  std::string SecretKey;
};

struct Region {
  std::string Name;
  std::string EC2Endpoint;  // "https://" and the host name only
  // Nothing in this system reads the fields below.
  std::string S3Endpoint;
  std::string S3BucketEndpoint;
  bool S3LocationConstraint = false;
  bool S3LowercaseBucket = false;
  std::string SDBEndpoint;
  std::string SNSEndpoint;
  std::string SQSEndpoint;
  std::string IAMEndpoint;
};

extern const Region APNortheast;
extern const Region APSoutheast;
extern const Region APSoutheast2;
extern const Region EUWest;
extern const Region SAEast;
extern const Region USEast;
extern const Region USWest;
extern const Region USWest2;

// Region name to region; fixed for the life of the process.
extern const std::map<std::string, Region> Regions;

// Percent-encodes every byte except A-Z, a-z, 0-9, "-", "_", "." and "~",
// with upper-case hexadecimal digits (a blank becomes %20).
std::string Encode(std::string_view text);

}  // namespace aws
