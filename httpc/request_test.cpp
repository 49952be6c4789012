/*
 * Runs real GETs against a local plain and a local TLS server and checks what the answers report:
 * outcome, status, texts, body and whether the request went out. The fixture registers the same
 * handlers on both servers and shares one stop flag with those that run long, so that a server can
 * stop in the middle of an answer. Tests take their options from the fixture, call Get and
 * compare. Where a second thread is needed, it is joined before its results are read or the
 * sockets close. The last test uses no server and inspects the built programs instead.
 */
#include "httpc/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/process.h"
#include "base/socket.h"
#include "testing/httpserver/pair_suite.h"
#include "testing/util/e2e.h"

namespace {

using namespace std::chrono_literals;

// One plain and one TLS server with the same handlers.
class HttpcGet : public vtest::HttpPairSuite<HttpcGet> {
 public:
  static void Handlers(httplib::Server& raw) {
    raw.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    raw.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("<Error/>", "text/xml");
    });
    raw.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    raw.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "application/octet-stream");
    });
    // A body that trickles until the client leaves or the server stops.
    raw.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Announces 64 MiB but sends one byte every 20 ms, so the answer cannot become whole while a
      // test waits. Returning false ends it, at the latest one sleep after stopping_ is set or as
      // soon as a write fails.
      res.set_content_provider(64 << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(20ms);
        return !stopping_ && sink.write("z", 1);
      });
    });
    // Headers, then silence.
    raw.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // Ten bytes are announced and none is sent. The silence lasts at most 300 * 10 ms = 3 s, and
      // the flag is read every 10 ms so that a stopping server does not have to sit it out.
      res.set_content_provider(10, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
  }
  // Each run of the suite (--gtest_repeat) starts its servers answering.
  static void SetUpTestSuite() {
    // BeforeStop() left the flag true in the run before. It has to be cleared before the servers
    // start, or /slow and /stall would give up at once.
    stopping_ = false;
    HttpPairSuite::SetUpTestSuite();
  }
  static void BeforeStop() { stopping_ = true; }

 protected:
  httpc::Options Trusting() {
    httpc::Options o;
    o.ca_file = servers_->CAFile();
    return o;
  }

  // Static because the handlers are registered from a static method and use it without a capture;
  // atomic because the server's threads read it while the test's thread sets it.
  static inline std::atomic<bool> stopping_{false};
};

TEST_F(HttpcGet, AnswersAndPolicies) {
  struct Case {
    const char* name;
    vtest::HttpServer** server;
    std::string path;
    bool trust, follow;
    std::string protocols;
    size_t cap;
    httpc::Outcome want;
    long want_status;
    std::string want_status_text, want_body;
  } cases[] = {
      {"plain", &http_, "/hello", true, false, "http,https", 0, httpc::Outcome::kComplete, 200, "200 OK", "hello"},
      {"tls", &https_, "/hello", true, false, "http,https", 0, httpc::Outcome::kComplete, 200, "200 OK", "hello"},
      {"error status is an answer", &https_, "/gone", true, false, "https", 0, httpc::Outcome::kComplete, 503,
       "503 Service Unavailable", "<Error/>"},
      {"redirect followed", &http_, "/moved", true, true, "http,https", 0, httpc::Outcome::kComplete, 200, "200 OK",
       "hello"},
      {"redirect not followed", &http_, "/moved", true, false, "http,https", 0, httpc::Outcome::kComplete, 302,
       "302 Found", ""},
      {"untrusted certificate", &https_, "/hello", false, false, "https", 0, httpc::Outcome::kFailed, 0, "", ""},
      {"scheme not allowed", &http_, "/hello", true, false, "https", 0, httpc::Outcome::kFailed, 0, "", ""},
      {"body at the cap", &http_, "/big", true, false, "http", 100000, httpc::Outcome::kComplete, 200, "200 OK",
       std::string(100000, 'b')},
      {"body over the cap", &http_, "/big", true, false, "http", 99999, httpc::Outcome::kTooLarge, 200, "200 OK", ""},
  };
  // The two cap rows sit on either side of the limit: /big sends 100000 bytes, so a cap of 100000
  // still completes and 99999 gives kTooLarge. The status is 200 in both, since the headers arrive
  // before the body is counted.
  for (const auto& c : cases) {
    httpc::Options o = c.trust ? Trusting() : httpc::Options{};
    o.follow_redirects = c.follow;
    o.protocols = c.protocols;
    o.max_body_bytes = c.cap;
    // HTTP/2 has no reason phrase, so texts such as "200 OK" can be compared only when HTTP/1.1 is
    // spoken.
    o.http_1_1 = true;
    httpc::Answer a = httpc::Get((*c.server)->Url(c.path), o);
    EXPECT_EQ(a.outcome, c.want) << c.name << ": " << a.error;
    EXPECT_EQ(a.status, c.want_status) << c.name;
    if (c.want == httpc::Outcome::kComplete) {
      EXPECT_EQ(a.status_text, c.want_status_text) << c.name;
      EXPECT_EQ(a.body, c.want_body) << c.name;
    }
    if (c.want == httpc::Outcome::kFailed) {
      EXPECT_NE(a.error, "") << c.name;
    }
    // Only a redirect that was not followed tells where it pointed.
    EXPECT_EQ(a.redirect_url, c.want_status == 302 ? (*c.server)->Url("/hello") : "") << c.name;
  }
}

// Keeps what the transfer hands over and can refuse at either step. Only begins is atomic, because
// the cancellation test polls it while the transfer runs; the tests read the other fields once
// Get() has returned.
class RecordingSink : public httpc::BodySink {
 public:
  // Stores the values before it decides, so a test can still check the reason of an answer it
  // refused.
  vardex::Error Begin(long status, std::string_view reason, int64_t length) override {
    ++begins;
    this->status = status;
    this->reason = reason;
    this->length = length;
    return refuse_begin ? vardex::MakeError("refused") : nullptr;
  }
  vardex::Error Write(const char* data, size_t size) override {
    body.append(data, size);
    // The piece is appended before the check, so body may end up longer than refuse_after. With a
    // limit of 10, ten bytes in all pass and the eleventh refuses. The default SIZE_MAX never
    // refuses.
    return body.size() > refuse_after ? vardex::MakeError("full") : nullptr;
  }
  bool refuse_begin = false;
  size_t refuse_after = SIZE_MAX;
  std::atomic<int> begins{0};
  long status = 0;
  std::string reason, body;
  int64_t length = 0;
};

TEST_F(HttpcGet, SinkSeesTheFinalAnswerAndMayStopIt) {
  httpc::Options o = Trusting();
  o.follow_redirects = true;
  o.max_body_bytes = 1;  // applies to collected bodies only
  {
    RecordingSink sink;
    httpc::Answer a = httpc::Get(https_->Url("/moved"), o, nullptr, &sink);
    EXPECT_EQ(a.outcome, httpc::Outcome::kComplete) << a.error;
    // /moved answers 302 first and /hello then answers 200. One Begin() with status 200 shows that
    // the redirect's own answer does not reach the sink.
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.reason, "OK");
    EXPECT_EQ(sink.length, 5);
    EXPECT_EQ(sink.body, "hello");
    EXPECT_EQ(a.body, "");
  }
  {
    RecordingSink sink;
    sink.refuse_begin = true;
    // A 503 is still an answer with a body, so the sink is asked about it as well. Refusing in
    // Begin() means that Write() is not called, hence the empty body below.
    httpc::Answer a = httpc::Get(http_->Url("/gone"), o, nullptr, &sink);
    EXPECT_EQ(a.outcome, httpc::Outcome::kStopped);
    EXPECT_EQ(vardex::ErrorText(a.sink_error), "refused");
    EXPECT_EQ(sink.reason, "Service Unavailable");
    EXPECT_EQ(sink.body, "");
  }
  {
    RecordingSink sink;
    sink.refuse_after = 10;
    httpc::Answer a = httpc::Get(http_->Url("/big"), o, nullptr, &sink);
    EXPECT_EQ(a.outcome, httpc::Outcome::kStopped);
    EXPECT_EQ(vardex::ErrorText(a.sink_error), "full");
  }
}

TEST_F(HttpcGet, CancellationEndsARequestInFlightAndLaterOnes) {
  for (auto* server : {http_, https_}) {
    // A new switch for each server, as a cancelled one cannot be set back.
    httpc::Cancellation cancel;
    RecordingSink sink;
    httpc::Answer a;
    // The worker writes a, and this thread reads it only after join(), which orders the two
    // accesses.
    std::thread worker([&] { a = httpc::Get(server->Url("/slow"), Trusting(), &cancel, &sink); });
    // Bounds the wait below: if the body never starts, the test goes on to cancel and fails on its
    // checks instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Wait until the body flows; the sink is read racily only as a hint.
    while (!sink.begins && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    cancel.Cancel();
    worker.join();
    // Left alone, /slow would need days for its 64 MiB, so an end within 2 s can only come from
    // outside the normal course of the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(a.outcome, httpc::Outcome::kCancelled);
    EXPECT_TRUE(cancel.Cancelled());

    // /hello would answer at once, so kCancelled here shows that a switch cancelled earlier also
    // stops a request that starts later.
    httpc::Answer later = httpc::Get(server->Url("/hello"), Trusting(), &cancel);
    EXPECT_EQ(later.outcome, httpc::Outcome::kCancelled);
    EXPECT_EQ(later.body, "");
  }
}

// Whether any of the request went out: a peer that never got it cannot
// have acted on it; one that lost its answer may have.
TEST_F(HttpcGet, SaysWhetherTheRequestWentOut) {
  // Bound, never listening: every connection is refused.
  int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0, so the system picks a free one, which getsockname() reads back. The socket
  // stays bound until the end of the test, which keeps the port from being given to a listener in
  // the meantime.
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hello";
  // Reads the request, then hangs up without an answer.
  // Not a structured binding: the thread below captures it (clang 14).
  auto listened = base::Socket::Listen("127.0.0.1", 0);
  // Checked before the thread starts: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined would end the program.
  ASSERT_EQ(listened.err, nullptr);
  base::Socket& dropping = listened.value;
  std::thread dropper([&] {
    auto [conn, aerr] = dropping.Accept();
    if (aerr) return;
    std::string request;
    char buf[512];
    // A GET has no body, so the blank line ends the request. The search covers all the text so
    // far, because the four bytes may be split between two Recv() calls.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [n, rerr] = conn.Recv(buf, sizeof buf);
      if (rerr || n == 0) break;
      request.append(buf, n);
    }
  });
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    httpc::Outcome outcome;
    bool sent;
  } cases[] = {
      {"answered", http_->Url("/hello"), true, httpc::Outcome::kComplete, true},
      {"connection refused", refused, true, httpc::Outcome::kFailed, false},
      {"certificate refused", https_->Url("/hello"), false, httpc::Outcome::kFailed, false},
      {"answer lost", "http://127.0.0.1:" + std::to_string(dropping.LocalPort()) + "/hello", true,
       httpc::Outcome::kFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpc::Options o = c.trust ? Trusting() : httpc::Options{};
    httpc::Answer a = httpc::Get(c.url, o);
    EXPECT_EQ(a.outcome, c.outcome) << a.error;
    // With the certificate refused, handshake bytes did travel, but the GET itself did not, so
    // sent is false.
    EXPECT_EQ(a.sent, c.sent) << a.error;
  }
  // Comes before the join, since the dropper may still be waiting in Accept() if no connection
  // reached it.
  dropping.Shutdown();
  dropper.join();
  ::close(refusing);
}

TEST_F(HttpcGet, StalledAnswerGivesUp) {
  httpc::Options o;
  o.stall_timeout_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  httpc::Answer a = httpc::Get(http_->Url("/stall"), o);
  // The handler stays silent for about 3 s before it hangs up. Ending below 2.9 s shows that the
  // one-second stall limit ended the request, not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_EQ(a.outcome, httpc::Outcome::kFailed);
  EXPECT_NE(a.error, "");
}

// libcurl and the libraries it pulls in are loaded with the first request:
// a program that links it directly pays for them at every start.
TEST(HttpcLoading, NoDeliverableLoadsLibcurlAtStart) {
  const std::vector<std::string> programs = {"vardex",           "amazon-ebs-builder", "digitalocean-builder",
                                             "virtualbox-builder", "vmware-builder",   "box-post-processor",
                                             "build-command",    "validate-command",   "shell-provisioner"};
  ASSERT_TRUE(vtest::Built(programs));
  for (const auto& program : programs) {
    base::ProcessSpec launch;
    launch.path = vtest::BinPath(program);
    // The dynamic loader lists what the program loads at start, then exits.
    launch.env = std::vector<std::string>{"LD_TRACE_LOADED_OBJECTS=1"};
    auto [result, err] = base::Run(launch);
    ASSERT_EQ(err, nullptr) << program << ": " << vardex::ErrorText(err);
    // Proves that the loader really printed its list. Without this, empty output would pass the
    // libcurl check below.
    EXPECT_NE(result.out.find("libc.so"), std::string::npos) << program << ": " << result.out;
    EXPECT_EQ(result.out.find("libcurl"), std::string::npos) << program << " loads libcurl at start:\n" << result.out;
  }
}

}  // namespace
