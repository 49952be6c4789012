// The guest file server serves its directory and nothing outside it, links
// included.
#include "builder/common/file_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/socket.h"
#include "testing/util/util.h"

namespace common {
namespace {

namespace fs = std::filesystem;

TEST(FileServerTest, ServesOnlyWhatLiesBelowTheDirectoryByItsRealPath) {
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
  fs::create_symlink("sub/preseed.cfg", tmp / "http/link-in");

  FileServer server;
  ASSERT_EQ(server.Open(tmp / "http"), nullptr);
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
  };
  const Case cases[] = {
      {"/sub/preseed.cfg", 200, "d-i preseed"},
      {"/link-in", 200, "d-i preseed"},
      {"/", 200, "index"},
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
    } else {
      // A client that refuses to send the path is as good as a 404.
      EXPECT_TRUE(!res || (res->status == 404 && res->body.find("outside") == std::string::npos)) << c.path;
    }
  }
  server.Close();
  EXPECT_FALSE(httplib::Client("127.0.0.1", static_cast<int>(port)).Get("/sub/preseed.cfg"));
}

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
