#include "text/url.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(UrlTest, MalformedUrlsAreRefusedWithTheReason) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"http://host:port/x.iso", "parse \"http://host:port/x.iso\": invalid port \":port\" after host"},
      {"http://host:99999999/x.iso", "parse \"http://host:99999999/x.iso\": invalid port \":99999999\" after host"},
      {"http://host:65536/x.iso", "parse \"http://host:65536/x.iso\": invalid port \":65536\" after host"},
      {"http://[::1/x.iso", "parse \"http://[::1/x.iso\": missing ']' in host"},
      {"http://[::1]x/x.iso", "parse \"http://[::1]x/x.iso\": invalid port \"x\" after host"},
      {"http://[::1]:70000/x.iso", "parse \"http://[::1]:70000/x.iso\": invalid port \":70000\" after host"},
      {"http://[not:an:address]/x.iso",
       "parse \"http://[not:an:address]/x.iso\": invalid IPv6 address \"[not:an:address]\""},
      {"http://ho st/x.iso", "parse \"http://ho st/x.iso\": invalid character \" \" in host name"},
      {"http://ho<st/x.iso", "parse \"http://ho<st/x.iso\": invalid character \"<\" in host name"},
      {"http://host%zz/x.iso", "parse \"http://host%zz/x.iso\": invalid URL escape \"%zz\""},
      {"http://us er@host/x.iso", "parse \"http://us er@host/x.iso\": invalid userinfo"},
      {"http://example.com/%zz", "parse \"http://example.com/%zz\": invalid URL escape \"%zz\""},
      {"http://example.com/a.iso#%g", "parse \"http://example.com/a.iso#%g\": invalid URL escape \"%g\""},
      {"http://example.com/a\n.iso", "parse \"http://example.com/a\\n.iso\": invalid control character in URL"},
      {"://host/x.iso", "parse \"://host/x.iso\": missing protocol scheme"},
      {"1a:b/c.iso", "parse \"1a:b/c.iso\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [url, err] = ParseUrl(c.url);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.message);
  }
}

TEST(UrlTest, WellFormedUrlsAreTakenApart) {
  struct Case {
    std::string url;
    std::string scheme, host, hostname, port, path, query, string;
  };
  const Case cases[] = {
      {"HTTP://Example.com/a.iso", "http", "Example.com", "Example.com", "", "/a.iso", "", "http://Example.com/a.iso"},
      {"https://example.com:8443/a%20b.iso?x=1&y=%zz", "https", "example.com:8443", "example.com", "8443", "/a b.iso",
       "x=1&y=%zz", "https://example.com:8443/a%20b.iso?x=1&y=%zz"},
      {"http://127.0.0.1:65535/x", "http", "127.0.0.1:65535", "127.0.0.1", "65535", "/x", "",
       "http://127.0.0.1:65535/x"},
      {"http://[::1]:8080/x.iso", "http", "[::1]:8080", "::1", "8080", "/x.iso", "", "http://[::1]:8080/x.iso"},
      {"http://[fe80::1%25eth0]/x", "http", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/x", "",
       "http://[fe80::1%25eth0]/x"},
      {"http://host:/x", "http", "host:", "host", "", "/x", "", "http://host:/x"},
      {"http://bücher.example/x", "http", "bücher.example", "bücher.example", "", "/x", "", "http://bücher.example/x"},
      {"file:///isos/x%2Fy.iso", "file", "", "", "", "/isos/x/y.iso", "", "file:///isos/x%2Fy.iso"},
      {"FILE:/isos/x.iso", "file", "", "", "", "/isos/x.iso", "", "file:/isos/x.iso"},
      {"/isos/x.iso", "", "", "", "", "/isos/x.iso", "", "/isos/x.iso"},
      {"isos/x:y.iso", "", "", "", "", "isos/x:y.iso", "", "isos/x:y.iso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [url, err] = ParseUrl(c.url);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(url.Scheme, c.scheme);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Hostname(), c.hostname);
    EXPECT_EQ(url.Port(), c.port);
    EXPECT_EQ(url.Path, c.path);
    EXPECT_EQ(url.RawQuery, c.query);
    EXPECT_EQ(url.String(), c.string);
  }
}

TEST(UrlTest, UserinfoIsDecodedAndKeptAsWritten) {
  auto [url, err] = ParseUrl("https://me%40home:p%3Ass@host/x");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(url.User, "me@home");
  EXPECT_TRUE(url.HasPassword);
  EXPECT_EQ(url.Password, "p:ss");
  EXPECT_EQ(url.Host, "host");
  EXPECT_EQ(url.String(), "https://me%40home:p%3Ass@host/x");
}

TEST(UrlTest, FileUrlEscapesWhatAUrlCannotHold) {
  EXPECT_EQ(FileUrl("/isos/x.iso"), "file:///isos/x.iso");
  EXPECT_EQ(FileUrl("/isos/a b%#?.iso"), "file:///isos/a%20b%25%23%3F.iso");
  // Read back, it names the same file.
  auto [url, err] = ParseUrl(FileUrl("/isos/a b%#?.iso"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(url.Path, "/isos/a b%#?.iso");
}

// Messages and log lines show URLs with their passwords masked, also URLs
// that do not parse and several in one text.
TEST(UrlTest, RedactUrlsMasksPasswordsOnly) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"http://user:pa55word@host/x.iso", "http://user:***@host/x.iso"},
      {"parse \"https://u:s3cr%zz@h/a\": invalid URL escape \"%zz\"",
       "parse \"https://u:***@h/a\": invalid URL escape \"%zz\""},
      {"GET ftp://a:b@c@host:21/x?q=1 and http://d:e@f", "GET ftp://a:***@host:21/x?q=1 and http://d:***@f"},
      {"http://:only-password@host", "http://:***@host"},
      {"https://user@host/x", "https://user@host/x"},
      {"http://host/x@y:z", "http://host/x@y:z"},
      {"no url at all", "no url at all"},
      {"http://u:p#w@host", "http://u:***@host"},
      // A single quote may stand in a userinfo; one that opens the URL ends it.
      {"http://u:it's@host/x", "http://u:***@host/x"},
      {"https://a@b'c:p%40ss@host/x", "https://a@b'c:***@host/x"},
      {"http://u:a@b'c@host/", "http://u:***@host/"},
      {"fetching 'http://u:p'w@host/x' failed", "fetching 'http://u:***@host/x' failed"},
      {"'http://u:p@host' and 'me@x'", "'http://u:***@host' and 'me@x'"},
      {"'http://host' by me:x@y", "'http://host' by me:x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrls(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace text
