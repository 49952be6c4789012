/*
 * Pins the encoder's output byte for byte and checks the region table's keys, names and EC2
 * endpoints.
 */
#include "aws/aws.h"

#include <gtest/gtest.h>

// The explicit length in the NUL row matters: built from the bare literal, the string would end
// before its first byte and test nothing.
TEST(AwsEncode, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"", ""},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"k=v", "k%3Dv"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"+*%", "%2B%2A%25"},
      {std::string("\x00\x7f", 2), "%00%7F"},
      {"2013-07-01T09:05:00Z", "2013-07-01T09%3A05%3A00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(aws::Encode(c.in), c.want) << c.in;
}

TEST(AwsRegions, EightRegionsWithHttpsHostOnlyEndpoints) {
  const char* names[] = {"ap-northeast-1", "ap-southeast-1", "ap-southeast-2", "eu-west-1",
                         "sa-east-1",      "us-east-1",      "us-west-1",      "us-west-2"};
  ASSERT_EQ(aws::Regions.size(), 8u);
  for (const char* name : names) {
    auto it = aws::Regions.find(name);
    ASSERT_NE(it, aws::Regions.end()) << name;
    EXPECT_EQ(it->second.Name, name);
    EXPECT_EQ(it->second.EC2Endpoint, std::string("https://ec2.") + name + ".amazonaws.com");
  }
  // Keys compare byte by byte, so a name in another case isn't found.
  EXPECT_EQ(aws::Regions.count("US-EAST-1"), 0u);
  EXPECT_EQ(aws::Regions.at("us-west-2").EC2Endpoint, aws::USWest2.EC2Endpoint);
}
