#include "aws/aws.h"

#include <array>

namespace aws {
namespace {

Region MakeRegion(const std::string& name, bool us_east) {
  Region r;
  r.Name = name;
  r.EC2Endpoint = "https://ec2." + name + ".amazonaws.com";
  r.S3Endpoint = us_east ? "https://s3.amazonaws.com" : "https://s3-" + name + ".amazonaws.com";
  r.S3BucketEndpoint = "";
  r.S3LocationConstraint = !us_east;
  r.S3LowercaseBucket = !us_east;
  r.SDBEndpoint = us_east ? "https://sdb.amazonaws.com" : "https://sdb." + name + ".amazonaws.com";
  r.SNSEndpoint = "https://sns." + name + ".amazonaws.com";
  r.SQSEndpoint = "https://sqs." + name + ".amazonaws.com";
  r.IAMEndpoint = "https://iam.amazonaws.com";
  return r;
}

constexpr std::array<bool, 128> MakeUnreserved() {
  std::array<bool, 128> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['-'] = table['_'] = table['.'] = table['~'] = true;
  return table;
}

constexpr std::array<bool, 128> kUnreserved = MakeUnreserved();

bool Unreserved(unsigned char c) { return c < 128 && kUnreserved[c]; }

}  // namespace

const Region APNortheast = MakeRegion("ap-northeast-1", false);
const Region APSoutheast = MakeRegion("ap-southeast-1", false);
const Region APSoutheast2 = MakeRegion("ap-southeast-2", false);
const Region EUWest = MakeRegion("eu-west-1", false);
const Region SAEast = MakeRegion("sa-east-1", false);
const Region USEast = MakeRegion("us-east-1", true);
const Region USWest = MakeRegion("us-west-1", false);
const Region USWest2 = MakeRegion("us-west-2", false);

// Defined after the records above: same translation unit, so they are
// initialised first.
const std::map<std::string, Region> Regions = {
    {APNortheast.Name, APNortheast}, {APSoutheast.Name, APSoutheast}, {APSoutheast2.Name, APSoutheast2},
    {EUWest.Name, EUWest},           {SAEast.Name, SAEast},           {USEast.Name, USEast},
    {USWest.Name, USWest},           {USWest2.Name, USWest2},
};

std::string Encode(std::string_view text) {
  bool clean = true;
  for (unsigned char c : text) {
    if (!Unreserved(c)) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace aws
