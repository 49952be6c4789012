/*
 * Builds the fixed table of regions, deriving the endpoints from the region's name, and passes
 * percent-encoding on to the text code. MakeRegion fills one record, the constants call it during
 * static initialisation, and Regions then holds copies of those records keyed by name. Static
 * initialisers in other translation units can't rely on the records or the map being ready.
 */
#include "aws/aws.h"

#include "text/hex.h"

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
  // One host serves every region, so the name plays no part here.
  r.IAMEndpoint = "https://iam.amazonaws.com";
  return r;
}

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

std::string Encode(std::string_view text) { return text::PercentEncode(text); }

}  // namespace aws
