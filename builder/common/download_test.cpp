/*
 * Drives common::DownloadClient against in-process HTTP and HTTPS servers and checks the returned
 * path, the error text and what lies on disk afterwards. The fixture's Config describes a download
 * of /good.iso that succeeds, and the tests spoil a field or the URL to reach a failure. Get
 * yields a path and an error side by side, and a checksum failure sets both. The slow body lets a
 * test thread poll the progress and cancel while a worker sits in Get. The handlers and the tests
 * share the request counter, so tests compare it with an earlier reading. The digest itself is
 * tested last, without a server.
 */
#include "builder/common/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/socket.h"
#include "testing/httpserver/pair_suite.h"
#include "testing/util/util.h"
#include "text/hex.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vtest::ReadFile;

// Replaces what the file held. The stream closes on return, so the data is written out before the
// client under test opens the file.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Returns the 16 raw digest bytes, not hex: that is the form DownloadConfig::Checksum takes, while
// error texts show it as 32 hex digits.
std::string Md5(const std::string& data) {
  auto d = common::Digest::MD5();
  d->Update(data.data(), data.size());
  return d->Sum();
}

// 300000 bytes of the repeated alphabet, ending in 'l' (299999 % 26 = 11). The content is the same
// on each call, so handlers and tests rebuild it instead of sharing a copy.
std::string Body() {
  std::string s;
  for (int i = 0; i < 300000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// One HTTP and one HTTPS server with the same handlers.
class CommonDownload : public vtest::HttpPairSuite<CommonDownload> {
 public:
  static void Handlers(httplib::Server& raw) {
    raw.Get("/good.iso", [](const httplib::Request&, httplib::Response& res) {
      // Counted on entry, so a request that arrives through /redirect.iso counts here as well.
      ++requests_;
      res.set_content(Body(), "application/octet-stream");
    });
    raw.Get("/missing.iso", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    raw.Get("/redirect.iso", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/good.iso"); });
    raw.Get("/slow.iso", [](const httplib::Request&, httplib::Response& res) {
      // 4 MiB in pieces of at most 4096 bytes, with 20 ms before each: 1024 pieces, so the whole
      // body takes over 20 seconds. One percent needs 11 pieces, about 0.2 seconds, which leaves
      // tests a wide window to act in the middle of the transfer.
      const size_t total = 4 << 20;
      res.set_content_provider(total, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(20ms);
                                 std::string chunk(std::min<size_t>(length, 4096), 'z');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
  }

 protected:
  // The checksum matches Body(), so /good.iso verifies as it stands. Each call makes its own
  // digest object and config, and tests may change the fields freely, but the target path is the
  // same for all configs of one test.
  std::shared_ptr<common::DownloadConfig> Config(const std::string& url) {
    auto c = std::make_shared<common::DownloadConfig>();
    c->Url = url;
    c->TargetPath = dir_ + "/target";
    c->Hash = common::Digest::MD5();
    c->Checksum = Md5(Body());
    c->CAFile = servers_->CAFile();
    return c;
  }

  // Must stay declared before dir_, whose initialiser reads its path.
  vtest::TempDir tmp_{"vardex-download-test"};
  std::string dir_ = tmp_.path();
  // Static because Handlers is static and has no fixture object; atomic because the handlers run
  // on server threads while the test reads it.
  static inline std::atomic<int> requests_{0};
};

TEST_F(CommonDownload, HttpAndHttpsAnswers) {
  // Sixteen bytes of 0x11, which the error text renders as 32 ones.
  std::string wrong(16, '\x11');
  struct Case {
    std::string path;
    // A false flag spoils one field: hash drops the digest, checksum_ok puts in the wrong
    // checksum, checksum_set clears it. The table shows that the two halves are not alike: a
    // checksum without a digest skips verification and succeeds, while a digest without a checksum
    // is an error.
    bool hash, checksum_ok, checksum_set;
    // True for the checksum failures too: Get still names the target there, although no file was
    // put in place. The 404 returns an empty path.
    bool want_path;
    std::string want_error;
    bool want_file;
  } cases[] = {
      {"/good.iso", true, true, true, true, "", true},
      {"/redirect.iso", true, true, true, true, "", true},
      // An unverified download never takes the target's place.
      {"/good.iso", true, false, true, true, "checksums didn't match expected: 11111111111111111111111111111111",
       false},
      {"/good.iso", true, true, false, true, "Checksum or Hash isn't set on download.", false},
      {"/good.iso", false, true, true, true, "", true},
      {"/missing.iso", true, true, true, false, "HTTP status 404 Not Found", false},
  };
  for (auto* server : {http_, https_}) {
    for (const auto& c : cases) {
      std::string label = server->Url(c.path);
      auto config = Config(label);
      if (!c.hash) config->Hash = nullptr;
      if (!c.checksum_ok) config->Checksum = wrong;
      if (!c.checksum_set) config->Checksum.reset();
      // A file left by the previous case would be reused without a request if it matched, and
      // would spoil the check that a failed download leaves none.
      fs::remove(config->TargetPath);
      common::DownloadClient client(config);
      auto [path, err] = client.Get();
      EXPECT_EQ(path, c.want_path ? config->TargetPath : "") << label;
      EXPECT_EQ(vardex::ErrorText(err), c.want_error) << label;
      EXPECT_EQ(fs::exists(config->TargetPath), c.want_file) << label;
      if (c.want_file) {
        EXPECT_EQ(ReadFile(config->TargetPath), Body()) << label;
        EXPECT_EQ(client.PercentProgress(), 100u) << label;
      }
    }
  }
}

// A reason phrase is the site's own text: shown with its control
// characters escaped, so it can neither colour the terminal nor add a line.
TEST_F(CommonDownload, ReasonPhraseIsShownEscaped) {
  // A bare socket plays the site here, because the status line has to carry raw control bytes.
  // Port 0 lets the kernel pick a free port.
  auto [listener, err] = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(err, nullptr) << err->Error();
  // The init-capture is needed because listener is a structured binding, which C++ before C++20
  // does not let a lambda capture directly.
  std::thread site([&listener = listener] {
    auto [conn, aerr] = listener.Accept();
    if (aerr) return;
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the request headers; a GET has no body to wait for. An
    // error or an early close ends the thread without an answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [n, rerr] = conn.Recv(buf, sizeof buf);
      if (rerr || n == 0) return;
      request.append(buf, n);
    }
    std::string answer =
        "HTTP/1.1 404 Gone \x1b[31mred\x1b]0;t\x07\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno\n";
    (void)conn.SendAll(answer.data(), answer.size());
  });
  auto config = Config("http://127.0.0.1:" + std::to_string(listener.LocalPort()) + "/x.iso");
  common::DownloadClient client(config);
  auto [path, get_err] = client.Get();
  // Comes before the join: if the client failed without connecting, the thread would still be
  // waiting in Accept.
  listener.Shutdown();
  site.join();
  // The doubled backslashes stand for literal ones: the ESC byte must arrive as the four
  // characters \x1b.
  EXPECT_EQ(vardex::ErrorText(get_err), "HTTP status 404 Gone \\x1b[31mred\\x1b]0;t\\x07");
  EXPECT_FALSE(fs::exists(config->TargetPath));
}

// The file written first has the configured checksum, so Get returns it at once. The unchanged
// counter proves that no request was sent, and progress stays at 0 because nothing was
// transferred.
TEST_F(CommonDownload, MatchingFileAtTargetIsReusedWithoutRequest) {
  auto config = Config(http_->Url("/good.iso"));
  WriteFile(config->TargetPath, Body());
  int before = requests_;
  common::DownloadClient client(config);
  auto [path, err] = client.Get();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(path, config->TargetPath);
  EXPECT_EQ(requests_, before);
  EXPECT_EQ(client.PercentProgress(), 0u);

  // A stale file there is downloaded over.
  WriteFile(config->TargetPath, "stale");
  auto [path2, err2] = common::DownloadClient(config).Get();
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(requests_, before + 1);
  EXPECT_EQ(ReadFile(path2), Body());
}

// The %20 in the URL is decoded to find the file, and the returned path is the local file itself:
// nothing is copied to the target.
TEST_F(CommonDownload, FileUrlIsUsedInPlace) {
  fs::create_directories(dir_ + "/in dir");
  std::string local = dir_ + "/in dir/local.iso";
  WriteFile(local, Body());
  auto config = Config("file://" + dir_ + "/in%20dir/local.iso");
  auto [path, err] = common::DownloadClient(config).Get();
  EXPECT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(path, local);
  EXPECT_FALSE(fs::exists(config->TargetPath));

  config = Config("file://" + dir_ + "/in%20dir/local.iso");
  // A mismatch is reported together with the local path, as it is for a downloaded file.
  config->Checksum = std::string(16, '\0');
  auto [path2, err2] = common::DownloadClient(config).Get();
  EXPECT_EQ(path2, local);
  EXPECT_EQ(vardex::ErrorText(err2), "checksums didn't match expected: 00000000000000000000000000000000");
}

// These fail before a body is fetched and return an empty path, unlike a checksum failure. The
// first case differs from the in-place file URL by CopyFile alone; the last has a good URL but a
// target whose directory does not exist.
TEST_F(CommonDownload, RefusedRequests) {
  struct Case {
    std::string url;
    bool copy;
    std::string target;
    std::string want_error_start;
  } cases[] = {
      {"file:///tmp/whatever.iso", true, "", "No downloader for scheme: file"},
      {"ftp://127.0.0.1/x.iso", false, "", "No downloader for scheme: ftp"},
      {"http://[::1", false, "", "parse http://[::1: "},
      {http_->Url("/good.iso"), false, "/nonexistent-vardex-dir/target", "open /nonexistent-vardex-dir/target: "},
  };
  for (const auto& c : cases) {
    auto config = Config(c.url);
    config->CopyFile = c.copy;
    if (!c.target.empty()) config->TargetPath = c.target;
    auto [path, err] = common::DownloadClient(config).Get();
    EXPECT_EQ(path, "") << c.url;
    ASSERT_NE(err, nullptr) << c.url;
    // rfind with position 0 can match at the start alone, so this tests a prefix. The rest of the
    // text comes from the parser or the system and is left open.
    EXPECT_EQ(err->Error().rfind(c.want_error_start, 0), 0u) << err->Error();
  }
}

TEST_F(CommonDownload, HttpsIsVerified) {
  // No CA given and none in SSL_CERT_FILE: the test CA is not trusted.
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because changing the environment may invalidate the pointer from getenv. Afterwards
  // saved serves just to tell whether the variable was set.
  std::string saved_value = saved ? saved : "";
  ::unsetenv("SSL_CERT_FILE");
  auto config = Config(https_->Url("/good.iso"));
  config->CAFile = "";
  auto [path, err] = common::DownloadClient(config).Get();
  EXPECT_EQ(path, "");
  EXPECT_NE(err, nullptr);
  EXPECT_FALSE(fs::exists(config->TargetPath));

  // SSL_CERT_FILE names the CA file when none is configured.
  ::setenv("SSL_CERT_FILE", servers_->CAFile().c_str(), 1);
  auto config2 = Config(https_->Url("/good.iso"));
  config2->CAFile = "";
  auto [path2, err2] = common::DownloadClient(config2).Get();
  // The environment belongs to the whole process, so it is put back right after the download, for
  // the tests that follow.
  if (saved)
    ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(err2, nullptr) << err2->Error();
  EXPECT_EQ(path2, config2->TargetPath);
}

TEST_F(CommonDownload, ProgressAndCancelDuringSlowBody) {
  auto config = Config(http_->Url("/slow.iso"));
  common::DownloadClient client(config);
  EXPECT_EQ(client.PercentProgress(), 0u);
  // Written by the worker and read after the join, so it needs no lock.
  vardex::Result<std::string> result;
  std::thread worker([&] { result = client.Get(); });
  unsigned seen = 0;
  // Bounds the wait, so a download that never reports progress fails the test instead of hanging
  // it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    seen = client.PercentProgress();
  }
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 100u);
  auto start = std::chrono::steady_clock::now();
  client.Cancel();
  worker.join();
  // The rest of the body would take some 20 seconds, so ending within 3 shows that Cancel
  // interrupts the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(vardex::ErrorText(result.err), "download cancelled");
  EXPECT_FALSE(fs::exists(config->TargetPath));
}

// The target is a cache entry another process may be reading, in a
// directory that may not be ours: until a download is whole and verified the
// target keeps what it had, and a link planted there is replaced, never
// followed.
TEST_F(CommonDownload, TargetIsReplacedOnlyByAWholeVerifiedFile) {
  auto config = Config(http_->Url("/slow.iso"));
  config->Checksum = std::string(16, '\0');
  WriteFile(config->TargetPath, "stale");
  common::DownloadClient client(config);
  vardex::Result<std::string> result;
  std::thread worker([&] { result = client.Get(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Two percent means that at least 21 pieces have arrived, so the target is compared while data
  // is really coming in.
  while (client.PercentProgress() < 2 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(ReadFile(config->TargetPath), "stale");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(config->TargetPath), "stale");
  client.Cancel();
  worker.join();
  EXPECT_EQ(vardex::ErrorText(result.err), "download cancelled");
  EXPECT_EQ(ReadFile(config->TargetPath), "stale");
  EXPECT_EQ(fs::directory_iterator(dir_)->path(), config->TargetPath);  // no temporary file left

  std::string victim = dir_ + "/victim";
  WriteFile(victim, "precious");
  fs::remove(config->TargetPath);
  // The link leads to a file that does not match the checksum, so Get has to download. Writing
  // through the link would destroy "precious"; the checks below want the link itself replaced by a
  // regular file.
  fs::create_symlink(victim, config->TargetPath);
  auto good = Config(http_->Url("/good.iso"));
  auto [path, err] = common::DownloadClient(good).Get();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(good->TargetPath));
  EXPECT_EQ(ReadFile(good->TargetPath), Body());
}

// A cancel that comes first is not forgotten when Get starts.
TEST_F(CommonDownload, CancelBeforeGetStopsIt) {
  auto config = Config(http_->Url("/slow.iso"));
  common::DownloadClient client(config);
  client.Cancel();
  auto [path, err] = client.Get();
  EXPECT_EQ(path, "");
  EXPECT_EQ(vardex::ErrorText(err), "download cancelled");
}

TEST_F(CommonDownload, VerifyChecksum) {
  auto config = Config("http://unused");
  common::DownloadClient client(config);
  WriteFile(dir_ + "/f", Body());
  for (int i = 0; i < 2; ++i) {  // the digest is reset for every check
    auto [match, err] = client.VerifyChecksum(dir_ + "/f");
    EXPECT_TRUE(match);
    EXPECT_EQ(err, nullptr);
  }
  auto [match, err] = client.VerifyChecksum(dir_ + "/absent");
  EXPECT_FALSE(match);
  EXPECT_NE(err, nullptr);
  // The client shares this config, so the change reaches it. Called directly, a missing digest is
  // an error, whereas Get skips the check.
  config->Hash = nullptr;
  auto [m2, e2] = client.VerifyChecksum(dir_ + "/f");
  EXPECT_FALSE(m2);
  EXPECT_EQ(vardex::ErrorText(e2), "Checksum or Hash isn't set on download.");
}

TEST(CommonDigest, KnownValues) {
  struct Case {
    std::string name, hex;
  } cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    auto d = common::Digest::New(c.name);
    ASSERT_NE(d, nullptr);
    // Fed in and then dropped by Reset; if a trace of it remained, the sum would not be the known
    // one for "abc".
    d->Update("xyz", 3);
    d->Reset();
    d->Update("abc", 3);
    EXPECT_EQ(text::HexEncode(d->Sum()), c.hex) << c.name;
  }
  EXPECT_EQ(common::Digest::New("crc32"), nullptr);
}

}  // namespace
