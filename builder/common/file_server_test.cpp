// The guest file server serves its directory and nothing outside it: no
// link is followed, not even one that stays inside.
#include "builder/common/file_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/socket.h"
#include "testing/util/util.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Lays out files, links of several kinds and a FIFO, then asks a running server for them by plain,
// dotted and percent-encoded paths. Files outside the served directory contain the word "outside",
// so a leak would show in the body.
TEST(FileServerTest, ServesOnlyRegularFilesBelowTheDirectoryThroughNoLink) {
  vtest::TempDir tmp;
  fs::create_directories(tmp / "http/sub");
  fs::create_directories(tmp / "outside");
  tmp.File("http/sub/preseed.cfg", "d-i preseed");
  tmp.File("http/index.html", "index");
  tmp.File("secret.txt", "outside");
  tmp.File("outside/key", "outside");
  fs::create_symlink(tmp / "secret.txt", tmp / "http/link-out");
  fs::create_symlink(tmp / "outside", tmp / "http/dir-out");
  fs::create_symlink("/etc/shadow", tmp / "http/shadow");
  // This link and the next stay inside the served directory and are refused all the same.
  fs::create_symlink("sub/preseed.cfg", tmp / "http/link-in");
  fs::create_symlink("sub", tmp / "http/dir-in");
  fs::create_directories(tmp / "http/site");
  tmp.File("http/site/index.html", "site");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the server's
  // request.
  ASSERT_EQ(::mkfifo((tmp / "http/fifo").c_str(), 0600), 0);

  FileServer server;
  ASSERT_EQ(server.Open(tmp / "http"), nullptr);
  // Borrows a free port from the kernel and releases it, so that the half-open range [port, port +
  // 1) below holds exactly one candidate.
  auto [probe, perr] = base::Socket::Listen("0.0.0.0", 0);
  ASSERT_EQ(perr, nullptr);
  unsigned port = probe.LocalPort();
  probe.Close();
  auto bag = std::make_shared<stagerun::StateBag>();
  auto choice = server.Listen(port, port + 1, bag);
  ASSERT_EQ(choice.err, nullptr) << choice.err->Error();
  ASSERT_EQ(choice.port, port);

  struct Case {
    const char* path;
    int status;
    const char* body;
    // Left empty, the content type is not compared.
    const char* type = "";
  };
  // Dots are applied by name: /sub/./../sub/preseed.cfg enters sub, leaves it and enters it again,
  // while the second ".." of /sub/../../secret.txt finds nothing left to leave and is refused.
  // /site and /sub are both directories, but sub has no index.html. The encoded NUL would
  // otherwise cut the name down to index.html at the system call.
  const Case cases[] = {
      {"/sub/preseed.cfg", 200, "d-i preseed", "text/plain"},
      {"/sub/./../sub/preseed.cfg", 200, "d-i preseed"},
      {"/", 200, "index"},
      {"/site", 200, "site", "text/html"},
      {"/site/", 200, "site"},
      {"/link-in", 404, nullptr},
      {"/dir-in/preseed.cfg", 404, nullptr},
      {"/fifo", 404, nullptr},
      {"/index.html%00.txt", 404, nullptr},
      {"/link-out", 404, nullptr},
      {"/dir-out/key", 404, nullptr},
      {"/shadow", 404, nullptr},
      {"/../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/sub/../../secret.txt", 404, nullptr},
      {"/missing", 404, nullptr},
      {"/sub", 404, nullptr},
  };
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    if (c.status == 200) {
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, 200) << c.path;
      EXPECT_EQ(res->body, c.body) << c.path;
      if (*c.type) {
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
      }
    } else {
      // A client that refuses to send the path is as good as a 404.
      EXPECT_TRUE(!res || (res->status == 404 && res->body.find("outside") == std::string::npos)) << c.path;
    }
  }
  server.Close();
  // The result is empty when no connection could be made, which shows that the port is closed.
  EXPECT_FALSE(httplib::Client("127.0.0.1", static_cast<int>(port)).Get("/sub/preseed.cfg"));
}

// A directory below http_directory is swapped with a link out of it over
// and over while requests run: what was checked must be what is read.
class SwappedDirectoryTest : public ::testing::Test {
 protected:
  // Both names must exist before the swapping starts, since RENAME_EXCHANGE trades two existing
  // entries.
  SwappedDirectoryTest() {
    fs::create_directories(tmp_ / "http/d");
    fs::create_directories(tmp_ / "outside");
    tmp_.File("http/d/f", "inside");
    tmp_.File("outside/f", "outside");
    fs::create_symlink(tmp_ / "outside", tmp_ / "http/alt");
  }
  // Covers an ASSERT that leaves a test early: destroying a thread that is still joinable would
  // end the process. It also joins before the members, and with them the directory tree, go away.
  ~SwappedDirectoryTest() override { StopSwapping(); }

  // After an odd number of exchanges http/d is the link to outside, after an even number the real
  // directory.
  void StartSwapping() {
    swapper_ = std::thread([this] {
      std::string a = tmp_ / "http/d", b = tmp_ / "http/alt";
      while (!stop_) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
  }
  // May be called twice, by the test and then by the destructor. The flag is not reset, so a
  // fixture object can run the swapper once.
  void StopSwapping() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }

  static constexpr int kRequests = 3000;
  vtest::TempDir tmp_;
  std::atomic<bool> stop_{false};
  std::thread swapper_;
};

TEST_F(SwappedDirectoryTest, ServesNothingOutsideTheDirectory) {
  FileServer server;
  ASSERT_EQ(server.Open(tmp_ / "http"), nullptr);
  auto [probe, perr] = base::Socket::Listen("0.0.0.0", 0);
  ASSERT_EQ(perr, nullptr);
  unsigned port = probe.LocalPort();
  probe.Close();
  auto choice = server.Listen(port, port + 1, std::make_shared<stagerun::StateBag>());
  ASSERT_EQ(choice.err, nullptr) << choice.err->Error();

  StartSwapping();
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  int inside = 0, outside = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto res = client.Get("/d/f");
    ASSERT_TRUE(res);
    // Refusal is a proper answer while the link sits at d; what counts is the content of the
    // answers that succeed.
    if (res->status != 200) continue;
    inside += res->body == "inside";
    outside += res->body == "outside";
  }
  StopSwapping();
  EXPECT_EQ(outside, 0) << "of " << kRequests << " requests";
  // Without this the test would also pass if the server refused all requests.
  EXPECT_GT(inside, 0);
  server.Close();
}

// Where the kernel has no openat2 the descent goes one component at a time.
TEST_F(SwappedDirectoryTest, TheDescentPerComponentReadsNothingOutsideEither) {
  // Opened with the same flags as in FileServer::Open; an O_PATH descriptor is enough as a
  // starting point for openat.
  int root = ::open((tmp_ / "http").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  StartSwapping();
  int inside = 0, outside = 0;
  for (int i = 0; i < kRequests; ++i) {
    // Asks for this descent by name, so it is exercised on kernels that do have openat2.
    int fd = OpenBelow(root, "/d/f", Descent::kPerComponent);
    if (fd < 0) continue;
    char buf[16] = {};
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed read gives an empty string, which counts as neither.
    std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    inside += got == "inside";
    outside += got == "outside";
  }
  StopSwapping();
  ::close(root);
  EXPECT_EQ(outside, 0) << "of " << kRequests << " opens";
  EXPECT_GT(inside, 0);
}

// A regular file and a missing path fail alike, because the directory is opened with O_DIRECTORY.
TEST(FileServerTest, RefusesADirectoryThatIsNone) {
  vtest::TempDir tmp;
  std::string file = tmp.File("plain", "x");
  for (const std::string& dir : {file, tmp / "missing"}) {
    FileServer server;
    auto err = server.Open(dir);
    ASSERT_NE(err, nullptr) << dir;
    EXPECT_EQ(err->Error(), dir + " is not a directory");
  }
}

}  // namespace
}  // namespace common
