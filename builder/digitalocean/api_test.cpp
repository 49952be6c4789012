#include "builder/digitalocean/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "testing/digitalocean/fake_api.h"
#include "testing/util/fake_guest.h"
#include "testing/util/util.h"

namespace digitalocean {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using vtest::DoOp;
using vtest::FakeDigitalOcean;

// Credentials that need escaping: "&", "+" and spaces.
constexpr char kClientID[] = "cli &+id";
constexpr char kAPIKey[] = "key+ &v";
// The form-encoded pair as literal text, so the client's escaping is checked against something it
// did not compute. A space becomes "+", "&" becomes %26 and "+" becomes %2B: "cli &+id" turns into
// "cli+%26%2Bid".
constexpr char kEscapedCreds[] = "client_id=cli+%26%2Bid&api_key=key%2B+%26v";

// The defaults match those of ClientFor. A test that changes the credentials here must pass the
// same ones there.
vtest::FakeDigitalOceanOptions Options(std::string client_id = kClientID, std::string api_key = kAPIKey) {
  vtest::FakeDigitalOceanOptions options;
  options.client_id = std::move(client_id);
  options.api_key = std::move(api_key);
  return options;
}

std::shared_ptr<DigitalOceanClient> ClientFor(const FakeDigitalOcean& fake, std::string client_id = kClientID,
                                              std::string api_key = kAPIKey) {
  auto client = DigitalOceanClient::New(std::move(client_id), std::move(api_key));
  client->SetBaseURL(fake.BaseURL());
  client->SetCAFile(fake.CAFile());
  return client;
}

using vtest::LogCapture;

// Every operation's path and query as the API receives them, with the
// credentials escaped at the end.
TEST(DigitalOceanClient, SendsEachOperationsPathAndQuery) {
  FakeDigitalOcean fake(Options());
  auto client = ClientFor(fake);
  struct Case {
    DoOp op;
    std::function<void()> call;
    // Each target ends in "&" because the client puts one before the credentials even when there
    // are no other parameters, hence "/images?&".
    std::string target;  // without the credentials
  };
  // Holds "+", "/", "=", "@", a space and a line feed, each of which changes under query escaping.
  // An unescaped "+" would be decoded as a space and corrupt the key.
  const std::string pub = "ssh-rsa AAAA+/B== me@host\n";
  // The order matters: the checks after the loop pick journal entries 0 (CreateKey) and 5
  // (CreateSnapshot) by position. The droplet id 18446744073709551615 is the largest 64-bit
  // unsigned value, so an id passing through a signed or floating-point type would show up as a
  // different path.
  std::vector<Case> cases = {
      {DoOp::kCreateKey, [&] { client->CreateKey("vardex-k 1", pub); },
       "/ssh_keys/new?name=vardex-k+1&ssh_pub_key=ssh-rsa+AAAA%2B%2FB%3D%3D+me%40host%0A&"},
      {DoOp::kDestroyKey, [&] { client->DestroyKey(17); }, "/ssh_keys/17/destroy?&"},
      // Arguments in the order size, image, region, key; the query has image first.
      {DoOp::kCreateDroplet, [&] { client->CreateDroplet("d&1", 66, 284203, 3, 1001); },
       "/droplets/new?name=d%261&image_id=284203&size_id=66&region_id=3&ssh_key_ids=1001&"},
      {DoOp::kDestroyDroplet, [&] { client->DestroyDroplet(18446744073709551615u); },
       "/droplets/18446744073709551615/destroy?&"},
      {DoOp::kPowerOff, [&] { client->PowerOffDroplet(2001); }, "/droplets/2001/power_off?&"},
      {DoOp::kSnapshot, [&] { client->CreateSnapshot(2001, "snap & co+1"); },
       "/droplets/2001/snapshot?name=snap+%26+co%2B1&"},
      {DoOp::kImages, [&] { client->Images(); }, "/images?&"},
      {DoOp::kDestroyImage, [&] { client->DestroyImage(5000001); }, "/images/5000001/destroy?&"},
      {DoOp::kDropletStatus, [&] { client->DropletStatus(0); }, "/droplets/0?&"},
  };
  for (const auto& c : cases) {
    size_t before = fake.Journal().size();
    // The call's own result is dropped on purpose. Destroying key 17, which was never created, may
    // well fail, and only the request that went out matters here.
    c.call();
    auto journal = fake.Journal();
    // Exactly one new entry: an operation that retried or sent an extra query would fail here.
    // This has to be an ASSERT, since back() on an empty journal is undefined.
    ASSERT_EQ(journal.size(), before + 1) << DoOpName(c.op);
    const auto& entry = journal.back();
    EXPECT_EQ(entry.op, c.op) << c.target;
    EXPECT_EQ(entry.target, c.target + kEscapedCreds);
    // The fake decoded the same credentials (it answers 401 otherwise).
    EXPECT_NE(entry.http_status, 401) << c.target;
  }
  auto journal = fake.Journal();
  // The round trip: after the server's decoding the values equal the caller's text again,
  // including the key's trailing line feed.
  EXPECT_EQ(journal[0].Param("ssh_pub_key"), pub);
  EXPECT_EQ(journal[5].Param("name"), "snap & co+1");
}

// How each kind of answer comes back; the answers are scripted.
TEST(DigitalOceanClient, ChecksStatusAndAnswerShape) {
  FakeDigitalOcean fake(Options());
  auto client = ClientFor(fake);
  auto status = [&] {
    auto [s, err] = client->DropletStatus(9);
    return std::make_pair(s.Status + "|" + s.IPAddress, vardex::ErrorText(err));
  };
  // An id of "0" in the table is what comes back together with an error.
  auto key = [&] {
    auto [id, err] = client->CreateKey("k", "p");
    return std::make_pair(std::to_string(id), vardex::ErrorText(err));
  };
  auto droplet = [&] {
    auto [id, err] = client->CreateDroplet("d", 1, 2, 3, 4);
    return std::make_pair(std::to_string(id), vardex::ErrorText(err));
  };
  // Writes each image as "id:name:distribution;", so a missing or null field shows as an empty
  // part: image 8 without a distribution becomes "8:c:;".
  auto images = [&] {
    auto [list, err] = client->Images();
    std::string out;
    for (const auto& i : list) out += std::to_string(i.Id) + ":" + i.Name + ":" + i.Distribution + ";";
    return std::make_pair(out, vardex::ErrorText(err));
  };
  // Destroying yields only an error, so the result half stays empty.
  auto destroy = [&] { return std::make_pair(std::string(), vardex::ErrorText(client->DestroyImage(3))); };

  struct Case {
    const char* what;
    DoOp op;
    std::function<std::pair<std::string, std::string>()> call;
    int http_status;
    std::string body;
    std::string result;
    std::string error;  // exact; "~text" for a substring
  };
  const std::string bad = "Received bad status from DigitalOcean: ";
  std::vector<Case> cases = {
      {"ok with address", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"id":9,"status":"active","ip_address":"10.0.0.5"}})", "active|10.0.0.5", ""},
      {"null address", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"id":9,"status":"new","ip_address":null}})", "new|", ""},
      {"absent address", DoOp::kDropletStatus, status, 200, R"({"status":"OK","droplet":{"status":"new"}})", "new|",
       ""},
      {"non-200 wins over OK", DoOp::kDestroyImage, destroy, 404, R"({"status":"OK"})", "",
       "Received non-200 HTTP status from DigitalOcean: 404"},
      {"non-200 before JSON", DoOp::kDestroyImage, destroy, 500, "<html>oops</html>", "",
       "Received non-200 HTTP status from DigitalOcean: 500"},
      {"ERROR with message", DoOp::kDestroyImage, destroy, 200, R"({"status":"ERROR","error_message":"No way"})", "",
       bad + "No way"},
      {"ERROR without message", DoOp::kDestroyImage, destroy, 200, R"({"status":"ERROR"})", "", bad + "<nil>"},
      {"other status", DoOp::kDestroyImage, destroy, 200, R"({"status":"PENDING","error_message":"x"})", "",
       bad + "PENDING"},
      {"status is case-sensitive", DoOp::kDestroyImage, destroy, 200, R"({"status":"ok"})", "", bad + "ok"},
      {"status a number", DoOp::kDestroyImage, destroy, 200, R"({"status":5})", "", bad + "5"},
      {"no status", DoOp::kDestroyImage, destroy, 200, R"({"images":[]})", "", bad + "<nil>"},
      {"not JSON", DoOp::kDestroyImage, destroy, 200, "OK then", "", "~parse error"},
      {"truncated JSON", DoOp::kDestroyImage, destroy, 200, R"({"status":"OK")", "", "~parse error"},
      {"JSON but no object", DoOp::kDestroyImage, destroy, 200, R"(["OK"])", "",
       "answer from DigitalOcean is not a JSON object: array"},
      {"id as integer", DoOp::kCreateKey, key, 200, R"({"status":"OK","ssh_key":{"id":42}})", "42", ""},
      {"id with fraction", DoOp::kCreateKey, key, 200, R"({"status":"OK","ssh_key":{"id":42.9}})", "42", ""},
      {"id as text", DoOp::kCreateKey, key, 200, R"({"status":"OK","ssh_key":{"id":"42"}})", "0",
       "answer from DigitalOcean has no numeric \"ssh_key\" id"},
      {"id negative", DoOp::kCreateKey, key, 200, R"({"status":"OK","ssh_key":{"id":-1}})", "0",
       "answer from DigitalOcean has an invalid \"ssh_key\" id: -1"},
      {"no ssh_key", DoOp::kCreateKey, key, 200, R"({"status":"OK"})", "0",
       "answer from DigitalOcean has no \"ssh_key\" object"},
      {"droplet id", DoOp::kCreateDroplet, droplet, 200, R"({"status":"OK","droplet":{"id":2001.0}})", "2001", ""},
      {"droplet a list", DoOp::kCreateDroplet, droplet, 200, R"({"status":"OK","droplet":[1]})", "0",
       "answer from DigitalOcean has no \"droplet\" object"},
      {"no droplet", DoOp::kDropletStatus, status, 200, R"({"status":"OK"})", "|",
       "answer from DigitalOcean has no \"droplet\" object"},
      {"droplet without status", DoOp::kDropletStatus, status, 200, R"({"status":"OK","droplet":{"id":9}})", "|",
       "answer from DigitalOcean has no \"droplet\" status text"},
      {"IPv6 address", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"status":"active","ip_address":"2001:db8::5"}})", "active|2001:db8::5", ""},
      {"address with a line feed", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"status":"active","ip_address":"10.0.0.5\nBuild 'x' finished."}})", "|",
       "answer from DigitalOcean has an invalid \"ip_address\": \"10.0.0.5\\nBuild 'x' finished.\""},
      {"address with a NUL", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"status":"active","ip_address":"10.0.0.5\u0000x"}})", "|",
       "answer from DigitalOcean has an invalid \"ip_address\": \"10.0.0.5\\x00x\""},
      {"address a host name", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"status":"active","ip_address":"evil.example"}})", "|",
       "answer from DigitalOcean has an invalid \"ip_address\": \"evil.example\""},
      {"ERROR message with control characters", DoOp::kDestroyImage, destroy, 200,
       R"({"status":"ERROR","error_message":"no\nBuild 'x' finished.\u001b[31m\u009b"})", "",
       bad + "no\\nBuild 'x' finished.\\x1b[31m\\xc2\\x9b"},
      {"status with control characters", DoOp::kDestroyImage, destroy, 200, R"({"status":"\u001b]0;t\u0007"})", "",
       bad + "\\x1b]0;t\\x07"},
      {"redirect", DoOp::kDestroyImage, destroy, 302, "", "",
       "Received non-200 HTTP status from DigitalOcean: 302"},
      {"address a number", DoOp::kDropletStatus, status, 200,
       R"({"status":"OK","droplet":{"status":"active","ip_address":7}})", "|",
       "answer from DigitalOcean has an \"ip_address\" that is no text: 7"},
      {"images any case", DoOp::kImages, images, 200,
       R"({"status":"OK","images":[{"ID":7,"NAME":"a b","distribution":"Debian","slug":null},{"id":8.0,"name":"c"}]})",
       "7:a b:Debian;8:c:;", ""},
      {"images decoding problem", DoOp::kImages, images, 200, R"({"status":"OK","images":[{"id":"7","name":1}]})", "",
       "2 error(s) decoding:\n\n* 'Images[0].Id' expected type 'uint64', got unconvertible type 'string'\n"
       "* 'Images[0].Name' expected type 'string', got 'float64'"},
      {"images not a list", DoOp::kImages, images, 200, R"({"status":"OK","images":{}})", "",
       "1 error(s) decoding:\n\n* 'Images': source data must be an array or slice, got map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Answer(c.op, fake.Calls(c.op) + 1, c.http_status, c.body);
    auto [result, error] = c.call();
    // The result is compared on failures too, so an error must not come with half-read data: a
    // droplet that is "active" but has a bad address gives "|", not "active|".
    EXPECT_EQ(result, c.result);
    // The "~" rows match loosely because the rest of a parse error is the JSON parser's own
    // wording.
    if (!c.error.empty() && c.error[0] == '~') {
      EXPECT_THAT(error, HasSubstr(c.error.substr(1)));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// A redirect would carry the credentials along: the error names its
// target (without the query) and nothing goes there.
TEST(DigitalOceanClient, NamesARedirectItDoesNotFollow) {
  FakeDigitalOcean fake(Options());
  auto client = ClientFor(fake);
  // The target repeats the credentials in its query, so the expected text below also proves that
  // the query is cut off before the error is built.
  fake.Redirect(DoOp::kDestroyImage, 1, 302, fake.BaseURL() + "/elsewhere?" + kEscapedCreds);
  EXPECT_EQ(vardex::ErrorText(client->DestroyImage(3)),
            "Received non-200 HTTP status from DigitalOcean: 302 (redirect to " + fake.BaseURL() +
                "/elsewhere not followed)");
  // "/elsewhere" is none of the API's operations, so a followed redirect would be counted as
  // unknown.
  EXPECT_EQ(fake.Calls(DoOp::kUnknown), 0);
  EXPECT_EQ(fake.Calls(DoOp::kDestroyImage), 1);
}

// The body is well-formed JSON with status OK, so nothing but its length is wrong: kMaxAnswerBytes
// of padding plus 24 bytes around it.
TEST(DigitalOceanClient, RefusesOversizedAnswers) {
  FakeDigitalOcean fake(Options());
  auto client = ClientFor(fake);
  fake.Answer(DoOp::kImages, 1, 200, R"({"status":"OK","pad":")" + std::string(kMaxAnswerBytes, 'x') + "\"}");
  auto [list, err] = client->Images();
  EXPECT_EQ(vardex::ErrorText(err), fmt::format("answer from DigitalOcean larger than {} bytes", kMaxAnswerBytes));
}

// Credentials of fewer than 6 characters escape the logger's backstop, so
// this shows the line itself is built masked.
TEST(DigitalOceanClient, LogsTheRequestWithWordsForCredentials) {
  FakeDigitalOcean fake(Options("c&1", "k +"));
  auto client = ClientFor(fake, "c&1", "k +");
  LogCapture log;
  ASSERT_EQ(vardex::ErrorText(client->DestroyKey(5)), "Received bad status from DigitalOcean: Not Found");
  client->CreateSnapshot(4, "c&1");  // a value equal to a credential is the caller's text, not masked
  auto lines = log.Lines();
  // Each request logs two lines, the request and then its response, so lines[2] is the request of
  // the second call.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("sending new request to digitalocean: " + fake.BaseURL() +
                                  "/ssh_keys/5/destroy?&client_id=CLIENT_ID&api_key=API_KEY\n"));
  EXPECT_THAT(lines[1], HasSubstr(R"(response from digitalocean: {"error_message":"Not Found","status":"ERROR"})"));
  EXPECT_THAT(lines[2], HasSubstr("/droplets/4/snapshot?name=c%261&client_id=CLIENT_ID&api_key=API_KEY\n"));
  // The client id is searched for together with its parameter name, because "c%261" alone
  // legitimately appears in lines[2] as the snapshot's name.
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("k+%2B"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("client_id=c%261"))) << line;
  }
  // With false as its last argument RequestURL gives the real, escaped credentials: "c&1" becomes
  // "c%261" and "k +" becomes "k+%2B". This proves that the words in the log come from masking and
  // not from the client's stored values.
  EXPECT_EQ(client->RequestURL("images", "", false), fake.BaseURL() + "/images?&client_id=c%261&api_key=k+%2B");
}

// Transport failures (no answer, a dropped connection, an untrusted
// certificate, a plain-HTTP endpoint) come back as errors that carry the
// masked URL only.
TEST(DigitalOceanClient, TransportErrorsAreMasked) {
  FakeDigitalOcean fake(Options());
  fake.Drop(DoOp::kImages, 1);

  // Finds a port that refuses connections: binding with port 0 lets the kernel choose a free one,
  // getsockname reads it back, and closing the socket leaves it without a listener.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);  // nothing listens there now
  std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* what;
    std::string base;
    bool trust;
    std::string text;
  };
  // An empty text matches any message, as the wording for a dropped connection is left open.
  // "onnect" accepts both "Connect" and "connect". substr(5) cuts off "https", so the last row
  // aims plain "http" at the same host and port.
  std::vector<Case> cases = {
      {"dropped", fake.BaseURL(), true, ""},
      {"refused", refused, true, "onnect"},
      {"untrusted", fake.BaseURL(), false, "certificate"},
      {"plain http", "http" + fake.BaseURL().substr(5), true, "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = DigitalOceanClient::New(kClientID, kAPIKey);
    client->SetBaseURL(c.base);
    client->SetCAFile(c.trust ? fake.CAFile() : "");  // else the system's CAs
    auto [list, err] = client->Images();
    ASSERT_TRUE(err);
    std::string text = err->Error();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("GET /images: ", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr(c.text));
    for (const char* secret : {kClientID, kAPIKey, "cli+%26%2Bid", "key%2B+%26v"})
      EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
  }
  // The untrusted and plain-HTTP rows use the same server but must fail before a request is sent;
  // otherwise the count would be above one.
  EXPECT_EQ(fake.Calls(DoOp::kImages), 1);  // only the dropped one reached it
}

// A failed request shows its method and path once, long values cut short:
// the encoded public key alone runs to hundreds of characters.
TEST(DigitalOceanClient, FailedRequestShowsItsPathWithLongValuesShortened) {
  vtest::FakeGuest closed(vtest::FakeGuest::Mode::kClosed);
  auto client = DigitalOceanClient::New(kClientID, kAPIKey);
  // The "/v1" belongs to the base URL, and the error is expected to show it as part of the path
  // while leaving out scheme and host.
  client->SetBaseURL("https://127.0.0.1:" + std::to_string(closed.Port()) + "/v1");
  const std::string key = "ssh-rsa " + std::string(560, 'A') + " vardex\n";
  auto [id, err] = client->CreateKey("vardex-0123456789abcdef0123456789abcdef", key);
  ASSERT_TRUE(err);
  const std::string text = err->Error();
  // The 39-character name stays whole, while the key's value of more than 560 characters is cut to
  // its first 32, "ssh-rsa+" and 24 times "A", followed by "...".
  EXPECT_EQ(text.rfind("GET /v1/ssh_keys/new?name=vardex-0123456789abcdef0123456789abcdef&ssh_pub_key=ssh-rsa+" +
                           std::string(24, 'A') + "...: ",
                       0),
            0u)
      << text;
  // A second copy of the URL, for instance quoted by the transport's own message, would bring the
  // full key back and break this bound.
  EXPECT_LT(text.size(), 300u) << text;
  EXPECT_THAT(text, Not(HasSubstr("api_key"))) << text;
  // The pattern runs on into the path, so a message may still name the address it failed to reach,
  // but not the whole URL.
  EXPECT_THAT(text, Not(HasSubstr("127.0.0.1:" + std::to_string(closed.Port()) + "/v1/"))) << text;
}

TEST(DigitalOceanClient, AbortEndsRequestsInFlightOnly) {
  FakeDigitalOcean fake(Options());
  auto client = ClientFor(fake);
  fake.Hold(DoOp::kDropletStatus, 1);
  fake.Hold(DoOp::kImages, 1);
  // std::launch::async is required: a deferred call would not start until get(), and there would
  // be nothing in flight to abort.
  auto status = std::async(std::launch::async, [&] { return client->DropletStatus(3).err; });
  auto images = std::async(std::launch::async, [&] { return client->Images().err; });
  // Both requests must have arrived before Abort runs. It does not affect later requests, so an
  // early Abort would miss them and they would stay held.
  ASSERT_TRUE(fake.WaitHeld(DoOp::kDropletStatus, 1, 10s));
  ASSERT_TRUE(fake.WaitHeld(DoOp::kImages, 1, 10s));
  client->Abort();
  // The answers are still held at this point, so the calls can only have returned because of the
  // abort. The bounded wait turns a hang into a failure before get() would block.
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(images.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(vardex::ErrorText(status.get()), "request to DigitalOcean aborted");
  EXPECT_EQ(vardex::ErrorText(images.get()), "request to DigitalOcean aborted");
  // Lets go of the two held answers. The hold covered call 1 only, so the Images call below, which
  // is call 2, is answered normally.
  fake.Release(DoOp::kDropletStatus, 1);
  fake.Release(DoOp::kImages, 1);

  // A request after the abort goes through.
  auto [list, err] = client->Images();
  EXPECT_FALSE(err) << vardex::ErrorText(err);
  EXPECT_FALSE(list.empty());
}

// A transport given to the client carries every request, with the options
// and the cancel switch of a real one, and its outcomes read as a real
// transfer's would.
TEST(DigitalOceanClient, ATransportCarriesEveryRequest) {
  auto client = DigitalOceanClient::New(kClientID, kAPIKey);
  // Names under ".invalid" are reserved and never resolve, so a request that bypassed the
  // transport could not succeed.
  client->SetBaseURL("https://api.invalid");
  const std::string url = client->RequestURL("images", "", false);
  httpc::Answer next;
  std::vector<std::string> urls;
  // Captures by reference, so each call sees the current row's "next". It also keeps the client
  // from owning itself: a copy of the shared pointer inside a function the client holds would form
  // a cycle.
  client->SetTransport([&](const std::string& u, const httpc::Options& options, httpc::Cancellation* cancel) {
    urls.push_back(u);
    EXPECT_EQ(options.protocols, "https");
    EXPECT_EQ(options.max_body_bytes, kMaxAnswerBytes);
    EXPECT_FALSE(options.follow_redirects);
    EXPECT_TRUE(cancel && !cancel->Cancelled());
    // Abort has to work while a request is running, even on the same thread, and must have set the
    // switch by the time it returns. A lock held across the transport call and taken again by
    // Abort would hang here.
    if (next.outcome == httpc::Outcome::kCancelled) {
      client->Abort();  // from inside the request, as another thread would
      EXPECT_TRUE(cancel->Cancelled());
    }
    return next;
  });

  struct Case {
    httpc::Outcome outcome;
    long status;
    std::string body_or_error;
    std::string error;  // empty: the image list is read
  };
  const std::string shown = "GET /images: ";
  // The outcome decides before the status does: kTooLarge carries a 200 and is still an error.
  // Only kIncomplete and kFailed get the "GET /images: " prefix; the other failures have fixed
  // texts or come from checking the answer.
  std::vector<Case> cases = {
      {httpc::Outcome::kComplete, 200, R"({"status":"OK","images":[{"id":7,"name":"n","distribution":"d"}]})", ""},
      {httpc::Outcome::kComplete, 503, R"({"status":"OK","images":[]})",
       "Received non-200 HTTP status from DigitalOcean: 503"},
      {httpc::Outcome::kComplete, 200, "[1]", "answer from DigitalOcean is not a JSON object: array"},
      {httpc::Outcome::kCancelled, 0, "", "request to DigitalOcean aborted"},
      {httpc::Outcome::kTooLarge, 200, "", fmt::format("answer from DigitalOcean larger than {} bytes", kMaxAnswerBytes)},
      {httpc::Outcome::kNoHandle, 0, "", "cannot create an HTTP request"},
      {httpc::Outcome::kIncomplete, 0, "", shown + "request did not complete"},
      // A transport error that quotes the URL shows it masked.
      {httpc::Outcome::kFailed, 0, "could not reach " + url,
       shown + "could not reach " + client->RequestURL("images", "", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Starts from a blank answer, so that a body or error from the previous row cannot leak into
    // this one.
    next = httpc::Answer();
    next.outcome = c.outcome;
    // The row's text goes into the body for a completed transfer and into the error for every
    // other outcome.
    next.status = c.status;
    (c.outcome == httpc::Outcome::kComplete ? next.body : next.error) = c.body_or_error;
    auto [list, err] = client->Images();
    EXPECT_EQ(vardex::ErrorText(err), c.error);
    if (c.error.empty()) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].Id, 7u);
    }
  }
  // One unmasked URL per row: the transport gets the real credentials although errors show them
  // masked, and no outcome, not even a 503, leads to a retry.
  EXPECT_EQ(urls, std::vector<std::string>(cases.size(), url));
}

TEST(DigitalOceanClient, ServesSeveralThreadsThroughOneClient) {
  FakeDigitalOcean fake(Options());
  auto client = ClientFor(fake);
  auto [key, kerr] = client->CreateKey("k", "ssh-rsa AAAA k\n");
  ASSERT_FALSE(kerr);
  auto [id, derr] = client->CreateDroplet("d", 66, 284203, 1, key);
  ASSERT_FALSE(derr) << derr->Error();
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 6; ++t) {
    // "id = id" makes a copy because C++17 lambdas cannot capture a structured binding directly.
    // "t" is copied as well, since the loop changes it while the workers run.
    workers.push_back(std::async(std::launch::async, [&, t, id = id] {
      int failures = 0;
      for (int i = 0; i < 5; ++i) {
        // Odd workers query the droplet and even ones list images, so different operations overlap
        // on the shared client.
        vardex::Error err = (t % 2) ? client->DropletStatus(id).err : client->Images().err;
        if (err) ++failures;
      }
      return failures;
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(w.get(), 0);
  }
  // 6 workers with 5 calls each make 30. The key and droplet created above count under other
  // operations.
  EXPECT_EQ(fake.Calls(DoOp::kDropletStatus) + fake.Calls(DoOp::kImages), 30);
}

TEST(DigitalOceanClient, NewReadsBaseURLAndCAFromTheEnvironment) {
  FakeDigitalOcean fake(Options());
  ::setenv("VARDEX_DIGITALOCEAN_BASE_URL", fake.BaseURL().c_str(), 1);
  ::setenv("SSL_CERT_FILE", fake.CAFile().c_str(), 1);
  // The variables are removed right after construction, so the checks below hold only if New reads
  // and keeps both values itself.
  auto client = DigitalOceanClient::New(kClientID, kAPIKey);
  ::unsetenv("VARDEX_DIGITALOCEAN_BASE_URL");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(client->BaseURL(), fake.BaseURL());
  EXPECT_EQ(client->CAFile(), fake.CAFile());
  EXPECT_FALSE(client->Images().err);
  // With the variable gone, a new client falls back to the built-in address.
  EXPECT_EQ(DigitalOceanClient::New("a", "b")->BaseURL(), kDefaultBaseURL);
}

// The builder's sequence against the stand-in, leaving nothing behind.
TEST(DigitalOceanClient, EndToEndAgainstTheStandIn) {
  vtest::TempDir tmp("vardex-do-api");
  std::string dir = tmp.path();
  auto options = Options();
  options.authorized_keys = dir + "/authorized_keys";
  options.status_queries = 2;
  options.active_ip = "127.0.0.9";
  FakeDigitalOcean fake(options);
  auto client = ClientFor(fake);

  const std::string pub = "ssh-rsa AAAAB3Nza+/x== vardex\n";
  auto [key, err1] = client->CreateKey("vardex-key", pub);
  ASSERT_FALSE(err1) << err1->Error();
  auto [droplet, err2] = client->CreateDroplet("vardex-droplet", 66, 284203, 1, key);
  ASSERT_FALSE(err2) << err2->Error();

  // Polls without pausing, at most 10 times, and returns the droplet's address once the awaited
  // state shows. On failure it returns a text that cannot equal an address, so the EXPECT_EQ
  // prints the reason.
  auto wait_for = [&, droplet = droplet](const std::string& awaited) {
    for (int i = 0; i < 10; ++i) {
      auto [state, err] = client->DropletStatus(droplet);
      if (err) return "error: " + err->Error();
      if (state.Status == awaited) return state.IPAddress;
    }
    return std::string("never ") + awaited;
  };
  EXPECT_EQ(wait_for("active"), "127.0.0.9");
  ASSERT_FALSE(client->PowerOffDroplet(droplet));
  EXPECT_EQ(wait_for("off"), "127.0.0.9");
  ASSERT_FALSE(client->CreateSnapshot(droplet, "vardex snap & 1"));
  // The droplet was off for the snapshot and is expected to be active again afterwards.
  EXPECT_EQ(wait_for("active"), "127.0.0.9");

  auto [images, err3] = client->Images();
  ASSERT_FALSE(err3) << err3->Error();
  // 0 stands for "not found"; the loop keeps the first image with the name.
  uint64_t snapshot = 0;
  for (const auto& image : images)
    if (image.Name == "vardex snap & 1" && !snapshot) snapshot = image.Id;
  ASSERT_NE(snapshot, 0u);
  // The key, the droplet and the snapshot. The three destroy calls below must bring this to
  // nothing.
  EXPECT_THAT(fake.Alive(), testing::SizeIs(3));

  EXPECT_FALSE(client->DestroyDroplet(droplet));
  EXPECT_FALSE(client->DestroyKey(key));
  EXPECT_FALSE(client->DestroyImage(snapshot));
  EXPECT_THAT(fake.Alive(), IsEmpty());
  EXPECT_EQ(vardex::ErrorText(client->DropletStatus(droplet).err), "Received bad status from DigitalOcean: Not Found");

  std::ifstream in(options.authorized_keys);
  std::stringstream ss;
  ss << in.rdbuf();
  // The file holds the key byte for byte, "+", "/" and line feed included, and still does after
  // DestroyKey.
  EXPECT_EQ(ss.str(), pub);
}

}  // namespace
}  // namespace digitalocean
