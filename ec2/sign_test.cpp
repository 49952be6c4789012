#include <gtest/gtest.h>

#include <set>

#include "ec2/client.h"

namespace {

const aws::Auth kDocAuth{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

// Signatures computed independently of this code (Python's hmac, hashlib
// and base64 over the published string-to-sign layout); the first is the
// published example of the algorithm.
TEST(Ec2Sign, FixedVectors) {
  struct Case {
    const char* name;
    std::string host, path;
    ec2::Params params;
    std::string signature;
  } cases[] = {
      {"published example",
       "elasticmapreduce.amazonaws.com",
       "/",
       {{"Action", "DescribeJobFlows"}, {"Version", "2009-03-31"}, {"Timestamp", "2011-10-03T15:19:30"}},
       "i91nKc4PWAt0JJIdXwz9HxZCJDdiy6cf/Mj6vPxyYIs="},
      {"blanks, plus and slash in the signature",
       "ec2.us-east-1.amazonaws.com",
       "/",
       {{"Action", "CreateSecurityGroup"},
        {"GroupName", "vardex group"},
        {"GroupDescription", "Temporary group for Vardex"},
        {"Version", "2011-12-15"},
        {"Timestamp", "2013-07-01T09:05:01Z"}},
       "xCA7myPR+aEKYYUJZYj8ybj3GZyi8uueHV8Sl9/J84E="},
      {"host with port and a path",
       "127.0.0.1:8443",
       "/ec2/",
       {{"Action", "DescribeInstances"},
        {"InstanceId.1", "i-1a2b3c4d"},
        {"Version", "2011-12-15"},
        {"Timestamp", "2013-07-01T09:05:00Z"}},
       "Kjf9kLpm+oIOyRLnob4vQtuQS+N0DR5SdKibsmBjyRk="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ec2::Sign(kDocAuth, "GET", c.path, c.params, c.host);
    EXPECT_EQ(c.params["Signature"], c.signature);
    EXPECT_EQ(c.params["AWSAccessKeyId"], "AKIAIOSFODNN7EXAMPLE");
    EXPECT_EQ(c.params["SignatureVersion"], "2");
    EXPECT_EQ(c.params["SignatureMethod"], "HmacSHA256");
    // Signing again gives the same signature: the old one is not signed.
    ec2::Sign(kDocAuth, "GET", c.path, c.params, c.host);
    EXPECT_EQ(c.params["Signature"], c.signature);
  }
}

TEST(Ec2Sign, BlankIsPercent20WhenSignedAndPlusWhenSent) {
  ec2::Params params{{"Action", "CreateSecurityGroup"},
                     {"GroupName", "vardex group"},
                     {"GroupDescription", "Temporary group for Vardex"},
                     {"Version", "2011-12-15"},
                     {"Timestamp", "2013-07-01T09:05:01Z"}};
  ec2::Sign(kDocAuth, "GET", "/", params, "ec2.us-east-1.amazonaws.com");
  std::string canonical = ec2::CanonicalQuery(params);
  // Byte order: upper-case letters before lower-case ones.
  EXPECT_EQ(canonical.rfind("AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Action=CreateSecurityGroup&", 0), 0u) << canonical;
  EXPECT_NE(canonical.find("GroupName=vardex%20group"), std::string::npos);
  EXPECT_NE(canonical.find("Signature=xCA7myPR%2BaEKYYUJZYj8ybj3GZyi8uueHV8Sl9%2FJ84E%3D"), std::string::npos);

  std::string sent = ec2::QueryString(params);
  EXPECT_NE(sent.find("GroupName=vardex+group"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Signature=xCA7myPR%2BaEKYYUJZYj8ybj3GZyi8uueHV8Sl9%2FJ84E%3D"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Timestamp=2013-07-01T09%3A05%3A01Z"), std::string::npos) << sent;
  EXPECT_EQ(sent.find(kDocAuth.SecretKey), std::string::npos);
}

TEST(Ec2ClientToken, SixtyFourLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto [token, err] = ec2::ClientToken();
    ASSERT_FALSE(err);
    ASSERT_EQ(token.size(), 64u);
    for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Ec2Params, ListsAndFilters) {
  ec2::Params params;
  ec2::AddParamsList(params, "InstanceId", {"a", "b", "c"});
  ec2::Filter filter;
  filter.Add("b", {"x"});
  filter.Add("a", {"1"});
  filter.Add("a", {"2"});
  ec2::AddFilterParams(params, filter);
  ec2::AddFilterParams(params, ec2::Filter());  // an empty filter adds nothing
  ec2::Params want{{"InstanceId.1", "a"},  {"InstanceId.2", "b"},     {"InstanceId.3", "c"},
                   {"Filter.1.Name", "a"}, {"Filter.1.Value.1", "1"}, {"Filter.1.Value.2", "2"},
                   {"Filter.2.Name", "b"}, {"Filter.2.Value.1", "x"}};
  EXPECT_EQ(params, want);
}

TEST(Ec2BuildError, FromAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string status_text, body;
    std::string code, message, request_id, text;
  } cases[] = {
      {"code and message", 400, "400 Bad Request",
       "<Response><Errors><Error><Code>InvalidKeyPair.Duplicate</Code><Message>The keypair 'k' already exists."
       "</Message></Error></Errors><RequestID>req-1</RequestID></Response>",
       "InvalidKeyPair.Duplicate", "The keypair 'k' already exists.", "req-1",
       "The keypair 'k' already exists. (InvalidKeyPair.Duplicate)"},
      {"no body", 503, "503 Service Unavailable", "", "", "503 Service Unavailable", "", "503 Service Unavailable"},
      {"not XML", 500, "500 Internal Server Error", "<html>oops", "", "500 Internal Server Error", "",
       "500 Internal Server Error"},
      {"code without message", 400, "400 Bad Request",
       "<Response><Errors><Error><Code>Unavailable</Code><Message></Message></Error></Errors></Response>",
       "Unavailable", "400 Bad Request", "", "400 Bad Request (Unavailable)"},
      {"cut-off answer keeps what was read", 502, "502 Bad Gateway",
       "<Response><Errors><Error><Code>Unavailable</Code><Message>try later</Message></Error></Errors><Request",
       "Unavailable", "try later", "", "try later (Unavailable)"},
      {"first of two errors, top-level request id", 403, "403 Forbidden",
       "<Response><Errors><Error><Code>AuthFailure</Code><Message>bad</Message><RequestID>inner</RequestID></Error>"
       "<Error><Code>Other</Code><Message>second</Message></Error></Errors><RequestID>outer</RequestID></Response>",
       "AuthFailure", "bad", "outer", "bad (AuthFailure)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = ec2::BuildError(c.status, c.status_text, c.body);
    EXPECT_EQ(err->StatusCode, c.status);
    EXPECT_EQ(err->Code, c.code);
    EXPECT_EQ(err->Message, c.message);
    EXPECT_EQ(err->RequestId, c.request_id);
    EXPECT_EQ(err->Error(), c.text);
    vardex::Error as_error = err;
    ASSERT_TRUE(ec2::AsApiError(as_error));
  }
  EXPECT_FALSE(ec2::AsApiError(vardex::MakeError("plain")));
}

}  // namespace
