// End to end through the real vardex binary, the real command plugins and a
// test builder plugin mapped in by VARDEX_CONFIG.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "base/process.h"
#include "host/cache.h"
#include "testing/httpserver/httpserver.h"
#include "testing/util/e2e.h"
#include "testing/util/util.h"
#include "text/hex.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Bold(int color, const std::string& text) {
  return "\x1b[1;" + std::to_string(color) + ";40m" + text + "\x1b[0m";
}
std::string Plain(int color, const std::string& text) {
  return "\x1b[0;" + std::to_string(color) + ";40m" + text + "\x1b[0m";
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vardex-host-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << R"({"builders": {"hosttest": ")"
                                        << vtest::BinPath("vardex-host-test-builder") << R"("}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteTemplate(const std::string& text) { std::ofstream(dir_ / "template.json") << text; }
  std::string Out(const std::string& name) { return (dir_ / ("out-" + name)).string(); }
  // A build of the test builder.
  std::string TestBuild(const std::string& name, const std::string& extra = R"("mode": "files")") {
    return R"({"type": "hosttest", "name": ")" + name + R"(", "dir": ")" + Out(name) + R"(", "token_file": ")" +
           (dir_ / ("token-" + name)).string() + R"(", )" + extra + "}";
  }
  std::unique_ptr<vtest::Child> Host(std::vector<std::string> args, std::vector<std::string> env = {},
                                     bool own_group = false) {
    env.push_back("VARDEX_CONFIG=" + (dir_ / "config.json").string());
    env.push_back("VARDEX_CACHE_DIR=" + (dir_ / "cache").string());
    // The tests read the build colours through a pipe.
    env.push_back("CLICOLOR_FORCE=1");
    env.push_back("NO_COLOR=");
    // The tests read the colours; a terminal's process group only if asked.
    auto host = vtest::StartHost(dir_.string(), args, env, {.own_session = own_group, .keep_colour = true});
    host->Forbid([dir = dir_] {
      std::vector<std::string> tokens;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().rfind("token-", 0) != 0) continue;
        std::string token = vtest::ReadFile(e.path());
        if (!token.empty()) tokens.push_back(token);
      }
      return tokens;
    });
    return host;
  }

  fs::path dir_;
};

TEST_F(HostTest, TwoBuildsInParallel) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one", R"("cache_key": "http://example.com/disk.iso")") + ", " +
                TestBuild("two") + "]}");
  auto host = Host({"build", "template.json"});
  ASSERT_EQ(host->Code(), 0) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  for (const auto& line : {
           Bold(32, "one output will be in this color.") + "\n" + Bold(36, "two output will be in this color.") +
               "\n\n",
           Bold(32, "==> one: test builder running") + "\n",
           Bold(36, "==> two: test builder running") + "\n",
           Bold(32, "Build 'one' finished.") + "\n",
           Bold(36, "Build 'two' finished.") + "\n",
           std::string("\n==> Builds finished. The artifacts of successful builds are:\n"),
           "--> one: files in " + Out("one") + " (100% test)\n",
           "--> two: files in " + Out("two") + " (100% test)\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  EXPECT_TRUE(fs::exists(Out("one") + "/a.txt"));
  EXPECT_TRUE(fs::exists(Out("two") + "/b.txt"));
  // The builder wrote its cache entry through the host's cache.
  host::FileCache cache((dir_ / "cache").string());
  std::ifstream cached(cache.Path("http://example.com/disk.iso"));
  std::string content;
  std::getline(cached, content);
  EXPECT_EQ(content, "cached");
  EXPECT_TRUE(cache.Path("http://example.com/disk.iso").ends_with(".iso"));
  // Every plugin's log reached the host's log.
  EXPECT_NE(host->Stderr().find(vtest::BinPath("vardex-host-test-builder") + ": "), std::string::npos);
  EXPECT_NE(host->Stderr().find(vtest::BinPath("build-command") + ": "), std::string::npos);
}

TEST_F(HostTest, ColorsOnlyWhenWanted) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one") + "]}");
  struct Case {
    std::vector<std::string> env;
    bool color;
  } cases[] = {
      {{"CLICOLOR_FORCE="}, false},  // standard output is a pipe
      {{"CLICOLOR_FORCE=1"}, true},
      {{"CLICOLOR_FORCE=1", "NO_COLOR=1"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.env));
    auto host = Host({"build", "template.json"}, tc.env);
    ASSERT_EQ(host->Code(), 0) << host->Stderr();
    std::string out = host->Stdout();
    EXPECT_EQ(out.find('\x1b') != std::string::npos, tc.color) << out;
    std::string line = "==> one: test builder running";
    EXPECT_NE(out.find(tc.color ? Bold(32, line) : "\n" + line + "\n"), std::string::npos) << out;
  }
}

TEST_F(HostTest, OnlyAndExceptSelectBuilds) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one") + ", " + TestBuild("two") + "]}");
  struct Case {
    std::vector<std::string> args;
    bool one, two;
  } cases[] = {
      {{"build", "-only=two", "template.json"}, false, true},
      {{"build", "--except=two", "template.json"}, true, false},
      {{"build", "-only=one,two", "template.json"}, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[1]);
    fs::remove_all(Out("one"));
    fs::remove_all(Out("two"));
    auto host = Host(tc.args);
    ASSERT_EQ(host->Code(), 0) << host->Stdout() << host->Stderr();
    std::string out = host->Stdout();
    EXPECT_EQ(out.find("--> one: files in") != std::string::npos, tc.one) << out;
    EXPECT_EQ(out.find("--> two: files in") != std::string::npos, tc.two) << out;
    EXPECT_EQ(fs::exists(Out("one")), tc.one);
    EXPECT_EQ(fs::exists(Out("two")), tc.two);
  }
  auto both = Host({"build", "-only=one", "-except=two", "template.json"});
  EXPECT_EQ(both->Code(), 1);
  EXPECT_NE(both->Stdout().find("Only one of '-except' or '-only' may be specified.\n"), std::string::npos);
}

TEST_F(HostTest, PrepareFailureStopsEveryBuild) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one") + ", " +
                TestBuild("two", R"("prepare_error": "two is misconfigured")") + "]}");
  auto host = Host({"build", "template.json"});
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  std::string out = host->Stdout();
  EXPECT_NE(out.find("\ntwo is misconfigured\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("test builder running"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Out("one")));
}

TEST_F(HostTest, InterruptCancelsEveryBuildAndLeavesNoPlugin) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one", R"("mode": "block")") + ", " +
                TestBuild("two", R"("mode": "block")") + "]}");
  // A signal to the host alone (kill), and to a terminal's process group
  // (Ctrl-C, a closed terminal): every process gets it, the command plugin
  // twice. SIGTERM and SIGHUP are taken like SIGINT.
  struct Case {
    int sig;
    bool group;
  } cases[] = {{SIGINT, false}, {SIGINT, true}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
  for (const auto& [sig, group] : cases) {
    SCOPED_TRACE(std::string(::strsignal(sig)) + (group ? " to the process group" : " to the host alone"));
    auto host = Host({"build", "template.json"}, {}, group);
    ASSERT_TRUE(host->WaitForOutput(Plain(32, "    one: waiting for cancel") + "\n"))
        << host->Stdout() << host->Stderr();
    ASSERT_TRUE(host->WaitForOutput(Plain(36, "    two: waiting for cancel") + "\n"))
        << host->Stdout() << host->Stderr();
    std::vector<pid_t> plugins = vtest::ChildrenOf(host->Pid());
    EXPECT_EQ(plugins.size(), 3u);  // the command and two builders
    ::kill(group ? -host->Pid() : host->Pid(), sig);
    ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
    for (pid_t pid : plugins) EXPECT_FALSE(vtest::Running(pid)) << "plugin " << pid << " left behind";
    std::string out = host->Stdout();
    EXPECT_NE(out.find(Bold(31, "Build 'one' errored: Build was cancelled.")), std::string::npos) << out;
    EXPECT_NE(out.find(Bold(31, "Build 'two' errored: Build was cancelled.")), std::string::npos) << out;
    EXPECT_NE(out.find("Cleanly cancelled builds after being interrupted.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("==> Builds finished"), std::string::npos) << out;
    std::string log = host->Stderr();
    EXPECT_NE(log.find("Stopping build: one"), std::string::npos);
    EXPECT_NE(log.find("Build cancelled: two"), std::string::npos);
  }
}

TEST_F(HostTest, ASecondSignalDoesNotCutTheCleanUpShort) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one", R"("mode": "block", "cleanup_ms": 1500)") + "]}");
  for (int second : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(second));
    auto host = Host({"build", "template.json"}, {}, true);
    ASSERT_TRUE(host->WaitForOutput("    one: waiting for cancel")) << host->Stdout() << host->Stderr();
    std::vector<pid_t> plugins = vtest::ChildrenOf(host->Pid());
    ::kill(host->Pid(), SIGTERM);
    ASSERT_TRUE(host->WaitForOutput("==> one: cleaning up")) << host->Stdout() << host->Stderr();
    ::kill(-host->Pid(), second);
    ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
    std::string out = host->Stdout();
    EXPECT_NE(out.find("==> one: cleaned up"), std::string::npos) << out;
    EXPECT_NE(out.find("Cleanly cancelled builds after being interrupted.\n"), std::string::npos) << out;
    for (pid_t pid : plugins) EXPECT_FALSE(vtest::Running(pid)) << "plugin " << pid << " left behind";
  }
}

// SIGKILL to the host: it cleans nothing up and shows nothing more. Each
// plugin notices, ends what runs as an interrupt would (the builder's
// clean-up runs, its lines going to its log), and exits, busy or idle.
TEST_F(HostTest, TheWorkOfAKilledHostIsCancelledAndCleanedUpByItsPlugins) {
  std::string marker = "VARDEX_HOST_E2E_MARKER=" + dir_.string();
  std::string cleaned = (dir_ / "cleaned").string();
  WriteTemplate(R"({"builders": [)" +
                TestBuild("one", R"("mode": "block", "cleanup_ms": 1000, "cleanup_file": ")" + cleaned + R"(")") +
                ", " + TestBuild("two", R"("mode": "provision-block")") +
                R"(], "provisioners": [{"type": "shell", "inline": ["true"]}]})");
  auto host = Host({"build", "template.json"}, {marker});
  ASSERT_TRUE(host->WaitForOutput(Plain(32, "    one: waiting for cancel") + "\n")) << host->Stdout() << host->Stderr();
  // Two's provisioner waits on a command that never ends; one's is idle.
  ASSERT_TRUE(host->WaitForOutput("==> two: Provisioning with shell script: ")) << host->Stdout() << host->Stderr();
  // The host, the command, two builders and two provisioners.
  EXPECT_EQ(vtest::ProcessesWith(marker).size(), 6u);
  host->Signal(SIGKILL);
  EXPECT_EQ(host->Code(), -1);
  EXPECT_TRUE(vtest::Eventually([&] { return vtest::ReadFile(cleaned) == "cleaned up\n"; }, 10s))
      << "no clean-up after the host was killed";
  EXPECT_TRUE(vtest::NoProcessLeft(marker));
}

TEST_F(HostTest, CrashedBuilderPluginIsReported) {
  WriteTemplate(R"({"builders": [)" + TestBuild("boom", R"("mode": "crash")") + ", " + TestBuild("fine") + "]}");
  auto host = Host({"build", "template.json"});
  int code = host->Code();
  std::string out = host->Stdout();
  ASSERT_EQ(code, 1) << out << host->Stderr();
  EXPECT_NE(out.find(Bold(32, "==> boom: crashing")), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1;31;40mBuild 'boom' errored: "), std::string::npos) << out;
  EXPECT_NE(out.find("\n==> Some builds didn't complete successfully and had errors:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("--> fine: files in " + Out("fine")), std::string::npos) << out;
  EXPECT_NE(host->Stderr().find(vtest::BinPath("vardex-host-test-builder") + ": plugin process exited"),
            std::string::npos);
}

TEST_F(HostTest, CrashedCommandPluginEndsTheRun) {
  WriteTemplate(R"({"builders": [)" + TestBuild("one", R"("mode": "block")") + "]}");
  auto host = Host({"build", "template.json"});
  ASSERT_TRUE(host->WaitForOutput(Plain(32, "    one: waiting for cancel") + "\n")) << host->Stdout() << host->Stderr();
  std::vector<pid_t> plugins = vtest::ChildrenOf(host->Pid());
  pid_t command = 0;
  for (pid_t pid : plugins) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (exe.filename() == "build-command") command = pid;
  }
  ASSERT_NE(command, 0) << host->Stderr();
  ::kill(command, SIGKILL);
  ASSERT_EQ(host->Code(), 1) << host->Stdout() << host->Stderr();
  for (pid_t pid : plugins) EXPECT_FALSE(vtest::Running(pid)) << "plugin " << pid << " left behind";
  EXPECT_NE(host->Stdout().find("The build command ended unexpectedly.\n"), std::string::npos) << host->Stdout();
}

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Two hosts on one cache, one download site that answers slowly: the second
// waits for the first's entry instead of truncating it, and both get the
// whole, verified file from one download.
TEST_F(HostTest, TwoHostsShareOneCacheEntry) {
  std::string body;
  for (int i = 0; i < 256 * 1024; ++i) body += static_cast<char>('a' + i % 23);
  vtest::HttpServer site;
  std::atomic<int> requests{0};
  site.Raw().Get("/disk.iso", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(20ms);
                               return sink.write(body.data() + offset, std::min<size_t>(length, 8192));
                             });
  });
  ASSERT_TRUE(site.Start());
  std::string extra = R"("mode": "files", "download_url": ")" + site.Url("/disk.iso") + R"(", "download_md5": ")" +
                      Md5Hex(body) + R"(")";
  std::vector<std::unique_ptr<vtest::Child>> hosts;
  for (const char* name : {"one", "two"}) {
    std::string templ = R"({"builders": [)" + TestBuild(name, extra) + "]}";
    std::ofstream(dir_ / (std::string(name) + ".json")) << templ;
    hosts.push_back(Host({"build", (dir_ / (std::string(name) + ".json")).string()}));
  }
  for (auto& host : hosts) EXPECT_EQ(host->Code(), 0) << host->Stdout() << host->Stderr();
  for (const char* name : {"one", "two"}) {
    std::ifstream in(Out(name) + "/copy.iso", std::ios::binary);
    std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(copy == body) << name << ": " << copy.size() << " bytes";
  }
  EXPECT_EQ(requests.load(), 1);
}

// Another host holds the cache entry, or a FIFO sits where its lock file
// goes: an interrupt ends the first wait at once, and the FIFO is refused,
// naming it, without a wait.
TEST_F(HostTest, AnInterruptEndsTheWaitForACacheLockAndAPlantedFifoIsRefused) {
  const std::string key = "http://example.com/held.iso";
  host::FileCache cache((dir_ / "cache").string());
  const std::string lock_file = cache.Path(key) + ".lock";
  fs::create_directories(dir_ / "cache");
  WriteTemplate(R"({"builders": [)" + TestBuild("one", R"("cache_key": ")" + key + R"(")") + "]}");
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO as the lock file" : "the lock held by another host");
    int held = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo(lock_file.c_str(), 0644), 0);
    } else {
      held = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    auto host = Host({"build", "template.json"});
    ASSERT_TRUE(host->WaitForOutput("==> one: test builder running")) << host->Stdout() << host->Stderr();
    std::this_thread::sleep_for(500ms);  // well inside the wait
    ::kill(host->Pid(), SIGINT);
    int code = host->Code(3s);
    if (held >= 0) ::close(held);  // lets a host that waits on go
    if (fifo) {
      int unblock = ::open(lock_file.c_str(), O_WRONLY | O_NONBLOCK);  // as does opening the FIFO's other end
      if (unblock >= 0) ::close(unblock);
    }
    EXPECT_EQ(code, 1) << host->Stdout() << host->Stderr();
    std::string why = fifo ? "cache lock file " + lock_file + " is not a regular file"
                           : "interrupted while waiting for the lock on " + lock_file;
    EXPECT_NE(host->Stdout().find("Build 'one' errored: " + why), std::string::npos) << host->Stdout();
    host->Code();
    fs::remove(lock_file);
  }
}

TEST_F(HostTest, ValidateTemplates) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {"valid", R"({"builders": [)" + TestBuild("one") + "]}", {}, 0, "Template validated successfully.\n"},
      {"invalid",
       R"({"builders": [{"type": "nothere", "name": "x"}, )" +
           TestBuild("bad", R"("prepare_error": "bad is misconfigured")") + "]}",
       {},
       1,
       "Template validation failed. Errors are shown below.\n\n"
       "Build 'x': Builder type not found: nothere\n"
       "\n"
       "Errors validating build 'bad'. bad is misconfigured\n"},
      {"syntax-only",
       R"({"builders": [{"type": "nothere"}]})",
       {"-syntax-only"},
       0,
       "Syntax-only check passed. Everything looks okay.\n"},
      {"not JSON", "{", {}, 1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteTemplate(tc.text);
    std::vector<std::string> args = {"validate"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    args.push_back("template.json");
    auto host = Host(args);
    EXPECT_EQ(host->Code(), tc.code) << host->Stderr();
    if (!tc.out.empty()) {
      EXPECT_EQ(host->Stdout(), tc.out);
    } else {
      EXPECT_EQ(host->Stdout().rfind("Failed to parse template: ", 0), 0u) << host->Stdout();
    }
  }
}

// The README's first command runs on this file.
TEST_F(HostTest, ExampleTemplateParses) {
  auto host = Host({"validate", "-syntax-only", std::string(VARDEX_SOURCE_DIR) + "/examples/virtualbox.json"});
  EXPECT_EQ(host->Code(), 0) << host->Stderr();
  EXPECT_EQ(host->Stdout(), "Syntax-only check passed. Everything looks okay.\n");
}

// The host's own messages are for the user: standard output.
TEST_F(HostTest, UsageOnStandardOutput) {
  const std::string list =
      "usage: vardex COMMAND [ARGS...]\n\nAvailable commands are:\n    build       build image(s) from template\n"
      "    validate    check that a template is valid\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {"no command", {}, 1, list},
      {"-h", {"-h"}, 0, list},
      {"--help", {"--help"}, 0, list},
      {"help", {"help"}, 0, list},
      {"unknown command", {"biuld", "template.json"}, 1, "unknown command biuld\n\n" + list},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = Host(tc.args);
    EXPECT_EQ(host->Code(), tc.code);
    EXPECT_EQ(host->Stdout(), tc.out) << host->Stderr();
    EXPECT_EQ(host->Stderr().find("usage:"), std::string::npos) << host->Stderr();
  }
}

// A host copied away from the plugin programs says so, and where it looked.
TEST_F(HostTest, HostWithoutItsPluginsSaysWhereItLooked) {
  fs::create_directories(dir_ / "alone");
  fs::copy_file(vtest::BinPath("vardex"), dir_ / "alone" / "vardex");
  const std::string where = (dir_ / "alone").string();
  const std::string none = "usage: vardex COMMAND [ARGS...]\n\nNo plugin programs were found; looked for:\n    " +
                           where + "/build-command\n    " + where + "/validate-command\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"no command", {}, none},
      {"a built-in command", {"validate", "template.json"}, none},
      {"unknown command", {"biuld"}, "unknown command biuld\n\n" + none},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::ProcessSpec launch;
    launch.path = (dir_ / "alone" / "vardex").string();
    launch.args = tc.args;
    launch.dir = dir_.string();
    launch.env = vtest::HostEnvironment({});
    vtest::Child host(launch, vtest::ChildOptions{});
    EXPECT_EQ(host.Code(), 1);
    EXPECT_EQ(host.Stdout(), tc.out) << host.Stderr();
  }
  // One program missing of several: that one is named.
  fs::copy_file(vtest::BinPath("build-command"), dir_ / "alone" / "build-command");
  base::ProcessSpec launch;
  launch.path = (dir_ / "alone" / "vardex").string();
  launch.args = {"validate", "template.json"};
  launch.dir = dir_.string();
  launch.env = vtest::HostEnvironment({});
  vtest::Child host(launch, vtest::ChildOptions{});
  EXPECT_EQ(host.Code(), 1);
  EXPECT_EQ(host.Stdout().rfind("no plugin program was found for the validate command: looked for " + where +
                                    "/validate-command\n\nusage: vardex COMMAND [ARGS...]\n\nAvailable commands "
                                    "are:\n    build    build image(s) from template\n",
                                0),
            0u)
      << host.Stdout();
}

TEST_F(HostTest, BadSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"bad port",
       {"VARDEX_HOST_MIN_PORT=12x"},
       "vardex: VARDEX_HOST_MIN_PORT must be a port number between 1 and 65535, not '12x'\n"},
      {"empty range",
       {"VARDEX_HOST_MIN_PORT=20000", "VARDEX_HOST_MAX_PORT=19000"},
       "vardex: VARDEX_HOST_MIN_PORT must not be above VARDEX_HOST_MAX_PORT\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = Host({"validate", "template.json"}, tc.env);
    EXPECT_EQ(host->Code(), 1);
    EXPECT_NE(host->Stderr().find(tc.err), std::string::npos) << host->Stderr();
    EXPECT_EQ(host->Stdout(), "");
  }
  std::ofstream(dir_ / "config.json") << R"({"builders": {"x": 3}})";
  auto host = Host({"validate", "template.json"});
  EXPECT_EQ(host->Code(), 1);
  EXPECT_NE(host->Stderr().find("vardex: VARDEX_CONFIG: "), std::string::npos) << host->Stderr();
}

TEST_F(HostTest, BuildHelpAndExitCodes) {
  auto host = Host({"build"});
  EXPECT_EQ(host->Code(), 1);
  EXPECT_EQ(host->Stdout().rfind("Usage: vardex build TEMPLATE\n", 0), 0u) << host->Stdout();
  WriteTemplate(R"({"builders": [)" + TestBuild("one", R"("mode": "fail")") + "]}");
  auto failing = Host({"build", "template.json"});
  // The reports stay as they are; the code tells a script that a build failed.
  EXPECT_EQ(failing->Code(), 1);
  EXPECT_NE(failing->Stdout().find("--> one: test builder failed\n"), std::string::npos) << failing->Stdout();
  EXPECT_NE(failing->Stdout().find("\n==> Builds finished but no artifacts were created.\n"), std::string::npos);
}

}  // namespace
