#include "provisioner/shell/provisioner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "testing/util/recording_ui.h"
#include "testing/util/util.h"

namespace {

using vtest::TempDir;

using vtest::RecordingUi;

// Runs each started command as a script of output chunks and an exit status,
// delivering all output before Exited, as the real communicator does.
class FakeCommunicator : public vardex::Communicator {
 public:
  struct Script {
    std::vector<std::pair<bool, std::string>> chunks;  // (stderr?, bytes)
    int status = 0;
    std::function<void()> before_exit;  // e.g. wait until the lines were shown
  };
  std::vector<Script> scripts;
  std::vector<std::pair<std::string, std::string>> uploads;  // path, content
  std::vector<std::string> commands;
  std::vector<std::string> masked;  // what the communicator may log
  std::vector<std::thread> threads;

  ~FakeCommunicator() override {
    for (auto& t : threads) t.join();
  }
  vardex::Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override {
    return vardex::MakeError("no download");
  }
  vardex::Error Upload(const std::string& path, std::shared_ptr<vardex::ByteSource> source) override {
    vardex::StringSink sink;
    vardex::Copy(sink, *source);
    uploads.push_back({path, sink.Data()});
    return nullptr;
  }
  vardex::Error Start(std::shared_ptr<vardex::RemoteCmd> cmd) override {
    commands.push_back(cmd->Command);
    masked.push_back(cmd->MaskedCommand);
    Script s = scripts.at(commands.size() - 1);
    threads.emplace_back([cmd, s] {
      for (const auto& [to_err, bytes] : s.chunks) {
        auto& sink = to_err ? cmd->Stderr : cmd->Stdout;
        sink->Write(bytes.data(), bytes.size());
      }
      if (s.before_exit) s.before_exit();
      cmd->SetExited(s.status);
    });
    return nullptr;
  }
};

using vtest::Problems;

}  // namespace

TEST(ShellPrepare, ChecksInOrder) {
  TempDir dir;
  std::string script = dir.File("a.sh", "echo a\n");
  struct Case {
    vardex::Value config;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"inline", vardex::Value::array()}}, {"Either a script file or inline script must be specified."}},
      {{{"script", script}, {"scripts", {"/nope/b.sh"}}}, {"Only one of script or scripts can be specified."}},
      {{{"script", script}, {"inline", {"echo"}}},
       {"Only a script file or an inline script can be specified, not both."}},
      {{{"inline", {"echo"}}, {"environment_vars", {"a=b=c", "a", "=b", "a="}}},
       {"Environment variable not in format 'key=value': a=b=c", "Environment variable not in format 'key=value': a",
        "Environment variable not in format 'key=value': =b"}},
      {{{"scripts", {"/nope/x.sh"}}, {"environment_vars", {"bad"}}},
       {"Bad script '/nope/x.sh': stat /nope/x.sh: No such file or directory",
        "Environment variable not in format 'key=value': bad"}},
      {{{"INLINE", {"echo"}}, {"vardex_debug", true}}, {}},
      // A key must be a variable name: anything else would reach the shell
      // as a command.
      {{{"inline", {"echo"}}, {"environment_vars", {"a;touch f=1", "1X=2", "A_1=ok"}}},
       {"Environment variable not in format 'key=value': a;touch f=1",
        "Environment variable not in format 'key=value': 1X=2"}},
      // A line feed would end the upload's header line.
      {{{"inline", {"echo"}}, {"remote_path", "/tmp/a\nC0644 1 b"}},
       {"remote_path must not contain a line feed: \"/tmp/a\\nC0644 1 b\""}},
  };
  for (const auto& c : cases) {
    shell::Provisioner p;
    EXPECT_EQ(Problems(p.Prepare({c.config})), c.problems) << c.config.dump();
  }
}

TEST(ShellPrepare, DecodeErrorStopsBeforeDefaults) {
  shell::Provisioner p;
  auto err = p.Prepare({{{"remote_path", 5.0}}});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("'remote_path' expected type 'string', got 'float64'"), std::string::npos);
  EXPECT_EQ(p.Config().ExecuteCommand, "");
}

TEST(ShellProvision, InlineScriptUploadCommandAndLines) {
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"inline", {"echo a", "echo b"}}}, {{"vardex_debug", false}}}), nullptr);
  auto comm = std::make_shared<FakeCommunicator>();
  auto ui = std::make_shared<RecordingUi>();
  // Lines shown while the command runs are trimmed; the exit waits for them.
  comm->scripts.push_back({{{false, "  hello  \nsec"}, {true, "warn\n"}, {false, "ond\n"}}, 0, [ui] {
                             for (int i = 0; i < 500 && ui->Lines("message").size() < 3; ++i)
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           }});
  ASSERT_EQ(p.Provision(ui, comm), nullptr);
  ASSERT_EQ(comm->uploads.size(), 1u);
  EXPECT_EQ(comm->uploads[0], std::make_pair(std::string("/tmp/script.sh"), std::string("echo a\necho b\n")));
  EXPECT_EQ(comm->commands, std::vector<std::string>{" sh /tmp/script.sh"});
  auto events = ui->Calls();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "say");
  EXPECT_EQ(events[0].second.rfind("Provisioning with shell script: ", 0), 0u);
  std::vector<std::string> out_lines;
  for (const auto& m : ui->Lines("message"))
    if (m != "warn") out_lines.push_back(m);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"hello", "second"}));
  // The temporary file is gone.
  std::string local = events[0].second.substr(std::string("Provisioning with shell script: ").size());
  EXPECT_FALSE(std::filesystem::exists(local));
}

TEST(ShellProvision, VarsInCommandButMaskedInLog) {
  vtest::LogCapture log;
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"inline", {"true"}}, {"environment_vars", {"FOO=1", "TOKEN=s3cr3t-value"}}}}), nullptr);
  auto comm = std::make_shared<FakeCommunicator>();
  comm->scripts.push_back({{}, 0, nullptr});
  ASSERT_EQ(p.Provision(std::make_shared<RecordingUi>(), comm), nullptr);
  EXPECT_EQ(comm->commands, std::vector<std::string>{"FOO=1 TOKEN=s3cr3t-value sh /tmp/script.sh"});
  EXPECT_EQ(comm->masked, std::vector<std::string>{"FOO=<masked> TOKEN=<masked> sh /tmp/script.sh"});
  EXPECT_FALSE(log.Contains("s3cr3t"));
  EXPECT_TRUE(log.Has("Executing command: FOO=<masked> TOKEN=<masked> sh /tmp/script.sh"));
}

// Each value and the path reach the guest's shell as one word: data, never
// a command.
TEST(ShellProvision, ValuesAndPathAreSingleShellWords) {
  struct Case {
    std::vector<std::string> vars;
    std::string remote_path;
    std::string command;
  } cases[] = {
      {{"FOO=1", "BAR=2"}, "", "FOO=1 BAR=2 sh /tmp/script.sh"},
      {{"B=x;touch f"}, "", "B='x;touch f' sh /tmp/script.sh"},
      {{"C=$(id) `id` $HOME", "D=it's", "E="}, "", "C='$(id) `id` $HOME' D='it'\\''s' E='' sh /tmp/script.sh"},
      {{}, "/tmp/my script;rm x.sh", " sh '/tmp/my script;rm x.sh'"},
      {{}, "~/s.sh", " sh '~/s.sh'"},
  };
  for (const auto& c : cases) {
    shell::Provisioner p;
    vardex::Value config = {{"inline", {"true"}}, {"environment_vars", c.vars}};
    if (!c.remote_path.empty()) config["remote_path"] = c.remote_path;
    ASSERT_EQ(p.Prepare({config}), nullptr) << config.dump();
    auto comm = std::make_shared<FakeCommunicator>();
    comm->scripts.push_back({{}, 0, nullptr});
    ASSERT_EQ(p.Provision(std::make_shared<RecordingUi>(), comm), nullptr);
    EXPECT_EQ(comm->commands, std::vector<std::string>{c.command}) << config.dump();
    // The upload goes to the path as given.
    EXPECT_EQ(comm->uploads.at(0).first, c.remote_path.empty() ? "/tmp/script.sh" : c.remote_path);
  }
}

TEST(ShellProvision, NonZeroExitStopsLaterScriptsAfterDrainingOutput) {
  TempDir dir;
  std::string a = dir.File("a.sh", "exit 2\n"), b = dir.File("b.sh", "echo b\n");
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"scripts", {a, b}}, {"execute_command", "{{.Path}} run"}}}), nullptr);
  auto comm = std::make_shared<FakeCommunicator>();
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "out " + std::to_string(i) + "\n";
  comm->scripts.push_back({{{false, many}}, 2, nullptr});
  auto ui = std::make_shared<RecordingUi>();
  auto err = p.Provision(ui, comm);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Script exited with non-zero exit status: 2");
  EXPECT_EQ(comm->uploads.size(), 1u) << "the second script must not be uploaded";
  EXPECT_EQ(comm->commands, std::vector<std::string>{"/tmp/script.sh run"});
  EXPECT_EQ(ui->Lines("message").size(), 2000u) << "no output line is lost";
}

TEST(ShellProvision, Failures) {
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"inline", {"x"}}, {"execute_command", "{{"}}}), nullptr);
  auto comm = std::make_shared<FakeCommunicator>();
  auto err = p.Provision(std::make_shared<RecordingUi>(), comm);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("template: command"), std::string::npos) << err->Error();
  EXPECT_TRUE(comm->commands.empty());
}

// Calls from a peer may overlap: a Prepare that arrives while a script runs
// waits for the provisioning, and two Prepares never decode at once.
TEST(ShellProvision, PrepareAndProvisionTakeTurns) {
  shell::Provisioner p;
  ASSERT_EQ(p.Prepare({{{"inline", {"echo a"}}}}), nullptr);
  auto comm = std::make_shared<FakeCommunicator>();
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  comm->scripts.push_back({{}, 0, [&started, released] {
                             started.set_value();
                             released.wait_for(std::chrono::seconds(30));
                           }});
  auto provision = std::async(std::launch::async, [&] { return p.Provision(std::make_shared<RecordingUi>(), comm); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<std::future<vardex::Error>> prepares;
  for (int i = 0; i < 4; ++i)
    prepares.push_back(std::async(std::launch::async, [&p, i] {
      return p.Prepare({{{"inline", std::vector<std::string>(static_cast<size_t>(i + 1), "echo b")}}});
    }));
  EXPECT_EQ(prepares[0].wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(provision.get(), nullptr);
  for (auto& f : prepares) EXPECT_EQ(f.get(), nullptr);
  EXPECT_EQ(comm->commands, std::vector<std::string>{" sh /tmp/script.sh"});
}
