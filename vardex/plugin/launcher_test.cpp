// The launcher against small shell scripts standing in for plugins, and
// against the real command plugins.
#include "vardex/plugin/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/components/fakes.h"
#include "testing/rpc/rpc_fixture.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/errors.h"
#include "vardex/rpc/settings.h"

namespace vardex::plugin {
namespace {

using namespace std::chrono_literals;
using rpc::testing::Eventually;
using rpc::testing::LogCapture;

std::string Script(const std::string& name) { return std::string(VARDEX_HOSTPLUGINS_DIR) + "/" + name; }
std::string Bin(const std::string& name) {
  const char* dir = std::getenv("VARDEX_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int base = 20000 + static_cast<int>(::getpid() % 40) * 250;
    rpc::SetPortRange(base, 31999);
    if (rpc::SessionToken().empty()) rpc::SetSessionToken(NewSessionToken());
    rpc::SetCatchHandlerExceptions(true);
  }
  void TearDown() override {
    ReopenManagedClients();
    rpc::SetCatchHandlerExceptions(false);
  }

  std::shared_ptr<Client> Launch(const std::string& path, std::vector<std::string> args = {},
                                 std::chrono::milliseconds timeout = 10s) {
    ClientConfig cfg;
    cfg.Cmd.path = path;
    cfg.Cmd.args = std::move(args);
    cfg.MinPort = rpc::PortRangeMin();
    cfg.MaxPort = rpc::PortRangeMax();
    cfg.StartTimeout = timeout;
    return Client::New(std::move(cfg));
  }

  // Whether the log holds "<path>: <text>".
  bool Logged(const std::string& path, const std::string& text) { return logs_.Has(path + ": " + text); }

  LogCapture logs_;
};

TEST_F(LauncherTest, AddressLineIsTrimmedAndMayArriveInPieces) {
  auto c = Launch(Script("address-late.sh"), {"5555"});
  auto [address, err] = c->Start();
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(address, ":5555");
  // A second Start returns the same address without a second child.
  auto [again, err2] = c->Start();
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(again, ":5555");
  EXPECT_FALSE(c->Exited());
  c->Kill();
  EXPECT_TRUE(c->Exited());
  EXPECT_TRUE(logs_.Has(Script("address-late.sh") + ": plugin process exited"));
}

TEST_F(LauncherTest, AddressLineOfAPluginThatEndsAtOnceStillCounts) {
  for (int i = 0; i < 5; ++i) {
    auto c = Launch(Script("address-then-exit.sh"), {"6000"});
    auto [address, err] = c->Start();
    ASSERT_EQ(err, nullptr) << "round " << i << ": " << ErrorText(err);
    EXPECT_EQ(address, ":6000");
  }
}

TEST_F(LauncherTest, StartFailures) {
  struct Case {
    const char* script;
    std::chrono::milliseconds timeout;
    const char* error;
  } cases[] = {
      {"silent.sh", 300ms, "timeout while waiting for plugin to start"},
      {"exit-early.sh", 10s, "plugin exited before we could connect"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto c = Launch(Script(tc.script), {}, tc.timeout);
    auto start = std::chrono::steady_clock::now();
    auto [address, err] = c->Start();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(ErrorText(err), tc.error);
    EXPECT_EQ(address, "");
    // The child has been killed and its log drained by then.
    EXPECT_TRUE(c->Exited());
    // A failed start is not retried.
    EXPECT_EQ(ErrorText(c->Start().err), tc.error);
  }
  EXPECT_TRUE(Logged(Script("exit-early.sh"), "ERROR: rejected the handshake"));
}

TEST_F(LauncherTest, ProgramThatCannotStart) {
  auto c = Launch("/nonexistent/plugin");
  auto [address, err] = c->Start();
  EXPECT_NE(err, nullptr);
  EXPECT_FALSE(c->Exited());
  c->Kill();  // never started: returns at once
  auto [b, berr] = c->Builder();
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(berr, nullptr);
}

TEST_F(LauncherTest, NothingStartsAfterTheHostsCleanUp) {
  ClientConfig cfg;
  cfg.Cmd.path = Script("address-late.sh");
  cfg.Managed = true;
  auto running = Client::New(cfg);
  ASSERT_EQ(running->Start().err, nullptr);
  auto idle = Client::New(cfg);
  KillManagedClients();
  EXPECT_TRUE(running->Exited());
  EXPECT_NE(idle->Start().err, nullptr);
  EXPECT_NE(Client::New(cfg)->Start().err, nullptr);
  int exits = 0;
  for (const auto& l : logs_.Lines())
    if (l.find("plugin process exited") != std::string::npos) ++exits;
  EXPECT_EQ(exits, 1);  // only the one that had started
}

TEST_F(LauncherTest, StandardErrorIsLoggedLineByLineBeforeKillReturns) {
  auto c = Launch(Script("stderr-lines.sh"));
  ASSERT_EQ(c->Start().err, nullptr);
  // Everything was written before the address line; Kill waits for it.
  c->Kill();
  std::string path = Script("stderr-lines.sh");
  EXPECT_TRUE(Logged(path, "err 1"));
  EXPECT_TRUE(Logged(path, "err 500"));
  EXPECT_TRUE(Logged(path, "tail piece"));
  int plugin_lines = 0;
  for (const auto& l : logs_.Lines()) {
    std::string body = l.substr(20);
    EXPECT_NE(body, path + ": \n") << "empty line logged";
    if (body.rfind(path + ": ", 0) == 0) ++plugin_lines;
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
  }
  EXPECT_EQ(plugin_lines, 500 + 1 + 1);  // the lines, the tail piece, "plugin process exited"
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(LauncherTest, AnIdlePluginHoldsAtMostTwoHostThreads) {
  size_t before = ThreadsOfThisProcess();
  std::vector<std::shared_ptr<Client>> plugins;
  for (int i = 0; i < 6; ++i) {
    plugins.push_back(Launch(Script("stderr-lines.sh")));
    ASSERT_EQ(plugins.back()->Start().err, nullptr);
  }
  // Each has written its standard error and now waits to be killed.
  std::string path = Script("stderr-lines.sh");
  ASSERT_TRUE(Eventually([&] {
    int tails = 0;
    for (const auto& l : logs_.Lines())
      if (l.find(path + ": tail piece") != std::string::npos) ++tails;
    return tails == 6;
  }));
  EXPECT_LE(ThreadsOfThisProcess() - before, 2 * plugins.size());
  for (auto& c : plugins) c->Kill();
  for (auto& c : plugins) EXPECT_TRUE(c->Exited());
}

TEST_F(LauncherTest, RunningOutOfDescriptorsFailsWithAClearMessage) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlim_t open = 0;  // without the one the listing itself holds
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open;
  }
  --open;
  struct Case {
    const char* name;
    rlim_t limit;  // the soft limit; new descriptors are numbered below it
  } cases[] = {{"a few free", open + 8}, {"none free", 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rlimit low = saved;
    low.rlim_cur = tc.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto c = Launch(Script("address-late.sh"), {"5555"});
    auto started = c->Start();
    auto [listener, lerr] = rpc::SearchPortRange(rpc::PortRangeMin(), rpc::PortRangeMax());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The plugin is not started, and says why.
    EXPECT_NE(ErrorText(started.err).find("too few free file descriptors to start the plugin"), std::string::npos)
        << ErrorText(started.err);
    EXPECT_FALSE(c->Exited());
    if (tc.limit == 3) {
      // A listener search ends at once with the reason, not "no free port".
      EXPECT_EQ(listener, nullptr);
      EXPECT_NE(ErrorText(lerr).find("Too many open files"), std::string::npos) << ErrorText(lerr);
    }
  }
  // With descriptors back, the next plugin starts.
  auto c = Launch(Script("address-late.sh"), {"5555"});
  EXPECT_EQ(c->Start().err, nullptr);
  c->Kill();
}

TEST_F(LauncherTest, ChildGetsOnlyTheLaunchersHandshakeEntries) {
  ::setenv("VARDEX_PLUGIN_MAGIC_COOKIE", "inherited", 1);
  ::setenv("VARDEX_PLUGIN_SESSION_TOKEN", "inherited", 1);
  ClientConfig cfg;
  cfg.Cmd.path = Script("env-report.sh");
  cfg.Cmd.env = std::vector<std::string>{"HOSTPLUGIN_EXTRA=yes", "VARDEX_PLUGIN_MIN_PORT=1"};
  cfg.MinPort = 12000;
  cfg.MaxPort = 12010;
  auto c = Client::New(cfg);
  ASSERT_EQ(c->Start().err, nullptr);
  c->Kill();
  ::unsetenv("VARDEX_PLUGIN_MAGIC_COOKIE");
  ::unsetenv("VARDEX_PLUGIN_SESSION_TOKEN");
  std::vector<std::string> reported;
  for (const auto& l : logs_.Lines()) {
    auto pos = l.find(": env ");
    if (pos != std::string::npos) reported.push_back(l.substr(pos + 6, l.size() - pos - 7));
  }
  std::vector<std::string> want = {
      "HOSTPLUGIN_EXTRA=yes",
      std::string("VARDEX_PLUGIN_MAGIC_COOKIE=") + kMagicCookieValue,
      "VARDEX_PLUGIN_MAX_PORT=12010",
      "VARDEX_PLUGIN_MIN_PORT=12000",
      "VARDEX_PLUGIN_SESSION_TOKEN=" + rpc::SessionToken(),
  };
  EXPECT_EQ(reported, want);
}

TEST_F(LauncherTest, ConcurrentStartsShareOneChild) {
  auto c = Launch(Script("address-late.sh"), {"7000"});
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = c->Start().value; });
  for (auto& t : threads) t.join();
  for (const auto& a : got) EXPECT_EQ(a, ":7000");
  c->Kill();
  int exits = 0;
  for (const auto& l : logs_.Lines())
    if (l.find("plugin process exited") != std::string::npos) ++exits;
  EXPECT_EQ(exits, 1);
}

// A "plugin" whose address is a listener of this test that drops the
// connection; the script ends a moment later, as a crashed plugin does.
class CrashedPluginTest : public LauncherTest {
 protected:
  std::shared_ptr<Client> LaunchCrashing() {
    listener_ = rpc::NetListenerInRange(rpc::PortRangeMin(), rpc::PortRangeMax());
    EXPECT_NE(listener_, nullptr);
    dropper_ = std::thread([l = listener_] {
      for (int i = 0; i < 2; ++i) {
        auto [conn, err] = l->AcceptAuthenticated();
        if (err) return;
        conn.Close();
      }
    });
    return Launch(Script("address-then-exit-later.sh"), {std::to_string(listener_->Port()), "0.3"});
  }
  void TearDown() override {
    if (listener_) listener_->Shutdown();
    if (dropper_.joinable()) dropper_.join();
    LauncherTest::TearDown();
  }
  std::shared_ptr<rpc::Listener> listener_;
  std::thread dropper_;
};

TEST_F(CrashedPluginTest, CommandWrapperFallsBack) {
  auto c = LaunchCrashing();
  auto [cmd, err] = c->Command();
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(cmd->Help(), "");
  EXPECT_TRUE(c->Exited());
  EXPECT_EQ(cmd->Synopsis(), "");
  EXPECT_EQ(cmd->Run(nullptr, {"x"}), 1);
}

TEST_F(CrashedPluginTest, BuilderWrapperLogsAndRaises) {
  auto c = LaunchCrashing();
  auto [b, err] = c->Builder();
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  std::string what;
  try {
    b->Cancel();
  } catch (const rpc::CallFailure& e) {
    what = e.what();
  }
  ASSERT_FALSE(what.empty()) << "Cancel did not raise";
  EXPECT_TRUE(logs_.Has(what));
  // An error result is returned, not raised.
  EXPECT_NE(b->Prepare({}), nullptr);
}

// The real command plugins, with an in-process environment.
class Env : public vardex::Environment {
 public:
  Result<std::shared_ptr<vardex::Builder>> Builder(const std::string&) override { return {nullptr, nullptr}; }
  std::shared_ptr<vardex::Cache> Cache() override { return std::make_shared<fakes::FakeCache>(); }
  Result<int> Cli(const std::vector<std::string>&) override { return {0, nullptr}; }
  Result<std::shared_ptr<vardex::Hook>> Hook(const std::string&) override { return {nullptr, nullptr}; }
  Result<std::shared_ptr<vardex::PostProcessor>> PostProcessor(const std::string&) override {
    return {nullptr, nullptr};
  }
  Result<std::shared_ptr<vardex::Provisioner>> Provisioner(const std::string&) override { return {nullptr, nullptr}; }
  std::shared_ptr<vardex::Ui> Ui() override { return ui; }
  std::shared_ptr<fakes::RecordingUi> ui = std::make_shared<fakes::RecordingUi>();
};

TEST_F(LauncherTest, RealCommandPlugins) {
  struct Case {
    const char* program;
    const char* synopsis;
    const char* help_start;
  } cases[] = {
      {"build-command", "build image(s) from template", "Usage: vardex build TEMPLATE\n"},
      {"validate-command", "check that a template is valid", "Usage: vardex validate TEMPLATE\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program);
    for (int op = 0; op < 2; ++op) {
      auto c = Launch(Bin(tc.program));
      auto [cmd, err] = c->Command();
      ASSERT_EQ(err, nullptr) << ErrorText(err);
      if (op == 0) {
        EXPECT_EQ(cmd->Synopsis(), tc.synopsis);
      } else {
        EXPECT_EQ(cmd->Help().rfind(tc.help_start, 0), 0u);
      }
      c->Kill();
    }
  }
  EXPECT_TRUE(Logged(Bin("build-command"), "plugin process exited"));
}

TEST_F(LauncherTest, ValidateCommandRunsThroughTheLauncher) {
  auto dir = std::filesystem::temp_directory_path() / ("launcher-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "t.json") << R"({"builders": [{"type": "nope"}]})";
  auto env = std::make_shared<Env>();
  auto c = Launch(Bin("validate-command"));
  auto [cmd, err] = c->Command();
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(cmd->Run(env, {(dir / "t.json").string()}), 1);
  c->Kill();
  std::filesystem::remove_all(dir);
  std::string all;
  for (const auto& l : env->ui->Entries()) all += l + "\n";
  EXPECT_NE(all.find("error:Template validation failed. Errors are shown below.\n"), std::string::npos) << all;
  EXPECT_NE(all.find("error:Build 'nope': Builder type not found: nope"), std::string::npos) << all;
}

}  // namespace
}  // namespace vardex::plugin
