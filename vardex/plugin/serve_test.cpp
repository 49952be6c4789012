// Cross-process tests: a real plugin executable started with the handshake
// variables, called through the proxies.
#include "vardex/plugin/serve.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "testing/rpc/rpc_fixture.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"
#include "vardex/plugin/handshake.h"
#include "vardex/rpc/conn.h"
#include "vardex/rpc/services.h"

// POSIX leaves this declaration to the program. It points to "NAME=value" strings, and a null
// pointer ends the list.
extern char** environ;

namespace vardex::plugin {
namespace {

using namespace std::chrono_literals;
using rpc::testing::Eventually;
using rpc::testing::FreePort;

// What the child gets of the handshake variables. An empty optional leaves its variable out of the
// environment altogether, so a default Vars passes the cookie and nothing else.
struct Vars {
  std::optional<std::string> cookie = std::string(kMagicCookieValue);
  std::optional<std::string> min, max, token;
};

// One started test plugin; killed and reaped at the end.
class Plugin {
 public:
  Plugin(const std::string& kind, const Vars& vars) {
    const char* dir = std::getenv("VARDEX_BIN_DIR");
    base::ProcessSpec launch;
    launch.path = std::string(dir ? dir : "bin") + "/vardex-test-plugin";
    launch.args = {kind};
    // The child's environment is this process's own minus every name with the plugin prefix, so a
    // variable set around the test run cannot decide a case. rfind at position 0 tests for the
    // prefix alone.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind(kEnvPrefix, 0) != 0) env.emplace_back(*e);
    auto add = [&](const char* name, const std::optional<std::string>& v) {
      if (v) env.push_back(std::string(name) + "=" + *v);
    };
    add(kEnvMagicCookie, vars.cookie);
    add(kEnvMinPort, vars.min);
    add(kEnvMaxPort, vars.max);
    add(kEnvSessionToken, vars.token);
    launch.env = env;
    auto [proc, err] = base::Process::Start(launch, {true, true});
    EXPECT_EQ(err, nullptr) << ErrorText(err);
    proc_ = std::move(proc);
    if (!proc_) return;
    // Collecting begins at once for both streams, because a child that fills a pipe nobody reads
    // would block in its write.
    output_.Start(proc_->StdoutFd(), proc_->StderrFd());
  }
  // The order matters: the kill comes first, so that Wait does not sit on a plugin that would go
  // on serving, and Join comes last, because the streams reach their end once the process is gone.
  ~Plugin() {
    if (!proc_) return;
    if (!Exited(0ms)) (void)proc_->Kill(SIGKILL);
    (void)proc_->Wait();
    output_.Join();
  }
  // The address line, once a whole line has arrived.
  std::string AddressLine() {
    // The exit of the plugin ends the wait too, so a failed start-up does not use up the whole
    // deadline. Without a newline the caller gets whatever text there is.
    Eventually([&] { return Stdout().find('\n') != std::string::npos || Exited(0ms); });
    std::string out = Stdout();
    return out.substr(0, out.find('\n'));
  }
  std::string Stdout() { return output_.Stdout(); }
  std::string Stderr() { return output_.Stderr(); }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  // Counts matches that do not overlap in standard error as read so far. The text must not be
  // empty, as the search moves on by its length.
  int Count(const std::string& text) {
    std::string err = Stderr();
    int n = 0;
    for (size_t pos = 0; (pos = err.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }
  // Polls without blocking until the process has ended or the deadline passes, and keeps the
  // status for ExitCode. Needs a process that did start; the destructor checks that before it
  // calls this.
  bool Exited(std::chrono::milliseconds deadline) {
    return Eventually(
        [&] {
          auto [st, err] = proc_->TryWait();
          if (st) status_ = *st;
          return st.has_value();
        },
        deadline);
  }
  // The exit status after the process ended within 10 seconds (-1 otherwise).
  // The output is complete by then: both streams are read to their end.
  int ExitCode() {
    if (!Exited(10s)) return -1;
    output_.Join();
    // A death by signal comes back as the negated number, for example -9 for SIGKILL, so it cannot
    // pass for the 0 or 1 the tests expect.
    return status_.Signaled() ? -status_.signal : status_.code;
  }
  void Signal(int sig) { (void)proc_->Kill(sig); }
  // The plugin's proxy connection, as the host's launcher makes it.
  std::shared_ptr<rpc::Client> Dial() {
    std::string line = AddressLine();
    EXPECT_EQ(line.rfind(":", 0), 0u) << line << "\n" << Stderr();
    auto [client, err] = rpc::Client::Dial(line);  // the line as it is: ":<port>"
    EXPECT_EQ(err, nullptr) << ErrorText(err);
    return client;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  vtest::OutputCollector output_;
  // Meaningful once Exited has returned true.
  base::ExitStatus status_;
};

class PluginTest : public rpc::testing::RpcTest {
 protected:
  // A range of a few ports for the plugin, away from the test's own range.
  Vars Good() {
    // With p = 40000 the plugin may listen on 40000 to 40010. Both ends belong to the range, which
    // is why other tests can set min and max to the same port.
    int p = FreePort();
    Vars v;
    v.min = std::to_string(p);
    v.max = std::to_string(p + 10);
    // The same token this process sends when Plugin::Dial connects, so the two sides agree.
    v.token = rpc::SessionToken();
    return v;
  }
};

const std::string kByHand = std::string("ERROR: ") + kNotByHand;

// Each case spoils one part of the handshake. The expected log text and the port_lines flag
// together show how far start-up got before it stopped.
TEST_F(PluginTest, HandshakeFailuresExitOneWithNoOutput) {
  // This listener stays open for the whole test, so the plugin given just this port finds nothing
  // to bind.
  int busy_port = FreePort();
  auto busy = rpc::NetListenerInRange(busy_port, busy_port);
  ASSERT_NE(busy, nullptr);
  std::string wrong = kMagicCookieValue;
  // Picks a character that is sure to differ: '0' becomes '1', anything else becomes '0'. The
  // length stays the same, so the content alone is wrong.
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    Vars vars;
    std::string log;  // expected in standard error
    bool port_lines;  // whether the port lines were logged
  };
  // This case lacks the ports as well, yet the cookie error is expected: the cookie is checked
  // before the ports are parsed.
  Vars none;
  none.cookie.reset();
  Vars one_digit = Good();
  one_digit.cookie = wrong;
  Vars blank = Good();
  blank.cookie = std::string(kMagicCookieValue) + " ";
  Vars no_min = Good();
  no_min.min.reset();
  Vars bad_max = Good();
  bad_max.max = "12x";
  Vars all_busy = Good();
  all_busy.min = all_busy.max = std::to_string(busy_port);
  Vars empty_range = Good();
  // Both numbers parse, so the port lines are logged first. The range is then refused because
  // 30010 is above 30000.
  empty_range.min = "30010";
  empty_range.max = "30000";
  Vars bad_token = Good();
  bad_token.token = "short";
  for (const Case& c : {
           Case{"no cookie", none, kByHand, false},
           Case{"one digit differs", one_digit, kByHand, false},
           Case{"trailing blank", blank, kByHand, false},
           Case{"min port missing", no_min, "ERROR: parsing VARDEX_PLUGIN_MIN_PORT \"\": invalid syntax", false},
           Case{"max port malformed", bad_max, "ERROR: parsing VARDEX_PLUGIN_MAX_PORT \"12x\": invalid syntax", false},
           Case{"all ports busy", all_busy, "Address already in use", true},
           Case{"empty range", empty_range, "ERROR: empty port range", true},
           Case{"malformed token", bad_token, "ERROR: VARDEX_PLUGIN_SESSION_TOKEN must be 64 hexadecimal", false},
       }) {
    SCOPED_TRACE(c.name);
    Plugin plugin("builder", c.vars);
    // Must come before the output checks: it joins the collector, so both streams are complete
    // when they are compared.
    EXPECT_EQ(plugin.ExitCode(), 1);
    EXPECT_EQ(plugin.Stdout(), "");
    EXPECT_NE(plugin.Stderr().find(c.log), std::string::npos) << plugin.Stderr();
    EXPECT_EQ(plugin.Count("Plugin minimum port: "), c.port_lines ? 1 : 0);
    EXPECT_EQ(plugin.Count("Plugin address"), 0);
  }
}

TEST_F(PluginTest, AddressLineNamesTheFirstFreePort) {
  int p = FreePort();
  Vars single = Good();
  single.min = single.max = std::to_string(p);
  {
    // The block ends this plugin before the test goes on, which frees port p for the test's own
    // listener below.
    Plugin plugin("builder", single);
    EXPECT_EQ(plugin.AddressLine(), ":" + std::to_string(p));
  }
  auto busy = rpc::NetListenerInRange(p, p);
  ASSERT_NE(busy, nullptr);
  Vars next = Good();
  next.min = std::to_string(p);
  next.max = std::to_string(p + 5);
  Plugin plugin("builder", next);
  std::string line = plugin.AddressLine();
  // Drops the colon, so ":40001" gives 40001. The check is "above p" and not "p + 1", since some
  // other process may hold the next port.
  EXPECT_GT(std::stoi(line.substr(1)), p) << line;
  // Standard error is read apart from standard output: the lines logged
  // before the address are complete once the one logged after it came.
  ASSERT_TRUE(Eventually([&] { return plugin.Count("Waiting for connection...") == 1; })) << plugin.Stderr();
  EXPECT_EQ(plugin.Stdout(), line + "\n");  // the only output
  EXPECT_EQ(plugin.Count("Preparing to serve a builder plugin..."), 1);
}

TEST_F(PluginTest, ServesUntilTheHostClosesThenExitsZero) {
  Plugin plugin("command", Good());
  std::atomic<int> outcome{0};  // of a second client: 0 waiting, 1 answered, 2 failed
  // Declared outside the block because its call cannot end before the plugin has exited, which
  // happens after the block.
  std::thread second_caller;
  {
    // The proxy keeps the client alive. Leaving the block drops it, which closes the connection
    // and is what tells the plugin to stop.
    rpc::CommandProxy command(plugin.Dial());
    // The token was removed from the plugin's environment once read.
    EXPECT_EQ(command.Help(), "token hidden");
    EXPECT_EQ(command.Synopsis(), "test command");
    // A second client on the plugin's port is never served.
    auto [second, err] = rpc::Client::Dial(plugin.AddressLine());
    ASSERT_EQ(err, nullptr);
    // The thread holds its own reference to the second client, so that connection stays open after
    // the block and its call fails because of the plugin's exit, not because this side closed it.
    second_caller =
        std::thread([&outcome, second = second] { outcome = second->Call("Command.Help", Value()).err ? 2 : 1; });
    // Leaves time for a wrongly served answer to arrive; an outcome still at 0 means the call is
    // waiting.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(command.Help(), "token hidden");
  }
  EXPECT_EQ(plugin.ExitCode(), 0) << plugin.Stderr();
  EXPECT_EQ(plugin.Count("Serving a plugin connection..."), 1);
  second_caller.join();  // fails once the plugin has gone
  EXPECT_EQ(outcome.load(), 2);
}

// Unsetting the variable leaves its bytes in the environment block that
// /proc/PID/environ shows; the plugin overwrites them once read.
TEST_F(PluginTest, TokenIsGoneFromTheEnvironmentBlock) {
  Vars vars = Good();
  Plugin plugin("command", vars);
  rpc::CommandProxy command(plugin.Dial());
  // An answered call shows that the handshake is over, so the token has been read before the
  // environment is looked at.
  EXPECT_EQ(command.Synopsis(), "test command");
  std::ifstream in("/proc/" + std::to_string(plugin.Pid()) + "/environ", std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cookie stays in the block. Finding it proves that the file was really read, as an empty
  // text would pass both checks below.
  ASSERT_NE(block.find(std::string(kEnvMagicCookie) + "="), std::string::npos) << "environment not read";
  EXPECT_EQ(block.find(*vars.token), std::string::npos);
  // Looks for the first 16 characters as well, to catch a token that was overwritten only in part.
  EXPECT_EQ(block.find(vars.token->substr(0, 16)), std::string::npos);
}

TEST_F(PluginTest, WithoutTokenWarnsOnceAndServes) {
  rpc::SetSessionToken("");
  Vars vars = Good();
  vars.token.reset();
  Plugin plugin("command", vars);
  rpc::CommandProxy command(plugin.Dial());
  EXPECT_EQ(command.Synopsis(), "test command");
  EXPECT_EQ(plugin.Count("WARNING: VARDEX_PLUGIN_SESSION_TOKEN is not set"), 1);
}

TEST_F(PluginTest, WrongTokenIsRefusedAndTheHostStillServed) {
  Vars vars = Good();
  Plugin plugin("command", vars);
  std::string line = plugin.AddressLine();
  // A bare socket, because rpc::Client::Dial would send the right token by itself.
  auto [stranger, err] = base::Socket::Dial("127.0.0.1", static_cast<uint16_t>(std::stoi(line.substr(1))));
  ASSERT_EQ(err, nullptr);
  std::string wrong = NewSessionToken();
  ASSERT_EQ(stranger.SendAll(wrong.data(), wrong.size()), nullptr);
  char c;
  auto [n, rerr] = stranger.Recv(&c, 1);
  // A refused peer may see a reset or a plain end of the stream, so either one counts.
  EXPECT_TRUE(rerr || n == 0);
  // The refused connection did not use up the one connection the plugin serves.
  rpc::CommandProxy command(plugin.Dial());
  EXPECT_EQ(command.Synopsis(), "test command");
}

TEST_F(PluginTest, InterruptsAreLoggedOnceAndIgnored) {
  Plugin plugin("command", Good());
  rpc::CommandProxy command(plugin.Dial());
  plugin.Signal(SIGINT);
  // The second signal waits for this line: two pending SIGINTs can merge into one, and then
  // nothing would be repeated.
  ASSERT_TRUE(Eventually([&] { return plugin.Count("Received interrupt signal. Ignoring.") == 1; }));
  plugin.Signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(command.Synopsis(), "test command");
  EXPECT_EQ(plugin.Count("Received interrupt signal. Ignoring."), 1);
}

using vtest::RecordingUi;

// Keeps nothing and locks nothing, for the calls to Run that have to pass a cache.
class NoCache : public vardex::Cache {
 public:
  std::string Lock(const std::string&) override { return ""; }
  std::pair<std::string, bool> RLock(const std::string&) override { return {"", false}; }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string&) override {}
};

TEST_F(PluginTest, BuilderRunIsCancelledWhileItRuns) {
  Plugin plugin("builder", Good());
  rpc::BuilderProxy builder(plugin.Dial());
  ASSERT_EQ(builder.Prepare({Value{{"mode", "wait-cancel"}}, Value{{"vardex_debug", false}}}), nullptr);
  auto ui = std::make_shared<RecordingUi>();
  Result<std::shared_ptr<vardex::Artifact>> result;
  // Run blocks until the build ends, so it needs a thread of its own while this one cancels. The
  // result is read after the join, never while Run may still write it.
  std::thread run(
      [&] { result = builder.Run(ui, std::make_shared<vardex::DispatchHook>(), std::make_shared<NoCache>()); });
  // The first Ui text shows that the build is under way. The outcome is asserted only after the
  // join, because returning with an unjoined thread would terminate the test program.
  bool running = Eventually([&] { return !ui->Texts().empty(); });
  builder.Cancel();
  run.join();
  ASSERT_TRUE(running);
  EXPECT_EQ(result.value, nullptr);
  EXPECT_EQ(ErrorText(result.err), "Build was cancelled.");
}

// The host's hook: runs one command through the builder's communicator.
class CountingHook : public vardex::Hook {
 public:
  vardex::Error Run(const std::string& name, std::shared_ptr<vardex::Ui> ui, std::shared_ptr<vardex::Communicator> comm,
                    const Value&) override {
    auto cmd = std::make_shared<RemoteCmd>();
    cmd->Command = "print lines";
    cmd->Stdout = out;
    if (auto err = comm->Start(cmd)) return err;
    // Wait returns after the output streams have been drained, so both the status and the text in
    // out are final here.
    cmd->Wait();
    status = cmd->ExitStatus;
    return nullptr;
  }
  std::shared_ptr<StringSink> out = std::make_shared<StringSink>();
  // A value no check expects, so a hook that never ran cannot look like a command that exited with
  // 0.
  int64_t status = -100;
};

TEST_F(PluginTest, RemoteCommandOutputArrivesComplete) {
  Plugin plugin("builder", Good());
  rpc::BuilderProxy builder(plugin.Dial());
  constexpr int kLines = 100000;
  ASSERT_EQ(builder.Prepare({Value{{"mode", "lines"}, {"count", static_cast<double>(kLines)}}}), nullptr);
  auto hook = std::make_shared<CountingHook>();
  auto [art, err] = builder.Run(std::make_shared<RecordingUi>(), hook, std::make_shared<NoCache>());
  ASSERT_EQ(err, nullptr) << ErrorText(err);
  ASSERT_NE(art, nullptr);
  EXPECT_EQ(art->Id(), "built");
  EXPECT_EQ(art->BuilderId(), "test.rpcplugin");
  EXPECT_EQ(hook->status, 0);
  std::string out = hook->out->Data();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kLines);
  // The last line of 100000 is number 99999, as they count from 0. Its text is 18 characters with
  // the newline, so it must start 18 before the end, with nothing after it.
  EXPECT_EQ(out.rfind("output line 99999\n"), out.size() - 18);
}

// Covers the two kinds the other tests do not start. One call through each proxy shows that the
// matching service is registered.
TEST_F(PluginTest, OtherServeFunctions) {
  {
    Plugin plugin("provisioner", Good());
    rpc::ProvisionerProxy p(plugin.Dial());
    EXPECT_EQ(p.Prepare({Value::object()}), nullptr);
    EXPECT_EQ(plugin.Count("Preparing to serve a provisioner plugin..."), 1);
  }
  Plugin plugin("post-processor", Good());
  rpc::PostProcessorProxy p(plugin.Dial());
  EXPECT_EQ(p.Configure(Value::object()), nullptr);
  EXPECT_EQ(plugin.Count("Preparing to serve a post-processor plugin..."), 1);
}

}  // namespace
}  // namespace vardex::plugin
