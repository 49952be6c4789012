/*
 * Helpers for tests that drive built programs as child processes and look at them through their
 * output, exit code and /proc. StartHost joins a filtered environment to a Child, which collects
 * both output streams while the test writes requests and polls for answers. Output is read by
 * polling up to a deadline, so a hung program fails a test instead of blocking it. The Child's
 * destructor makes the final checks: the process must have ended, and no forbidden text may stand
 * in what it wrote.
 */
#include "testing/util/e2e.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vtest {
namespace {

namespace fs = std::filesystem;

// Whether a /proc/PID/stat text is that of a zombie.
bool Zombie(const std::string& stat) {
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // sought. In "42 (a) b) Z 7" the state is two places after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

std::string BinPath(const std::string& name) {
  const char* dir = std::getenv("VARDEX_BIN_DIR");
  // Absolute: the host runs in a working directory of its own.
  return (fs::absolute(dir ? dir : "bin") / name).string();
}

::testing::AssertionResult Built(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    if (!fs::exists(BinPath(program))) return ::testing::AssertionFailure() << BinPath(program) << " is not built";
  }
  return ::testing::AssertionSuccess();
}

nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  // Parsing throws on malformed or empty text, so a file that could not be opened ends in an
  // exception too.
  return nlohmann::json::parse(in);
}

std::string Output(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessSpec launch;
  launch.path = program;
  launch.args = args;
  auto [result, err] = base::Run(launch);
  // Standard error follows all of standard output, whatever order they were written in. A launch
  // error is returned as text, so callers see it where they expect output.
  return err ? err->Error() : result.out + result.err;
}

// Python puts what follows the -c script into sys.argv from index 1 on.
std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return Output("/usr/bin/python3", all);
}

// The script runs after a prelude and can use its t, names and read(n). Directories inside the
// archive are ignored: read takes the first member whose last path part is n, and fails when there
// is none.
std::string InspectBox(const std::string& box, const std::string& script) {
  return RunPython(
      "import json, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'r:gz')\n"
      "names = sorted(m.name.split('/')[-1] for m in t.getmembers() if m.isfile())\n"
      "print('entries=' + ','.join(names))\n"
      "def read(n):\n"
      "    m = [m for m in t.getmembers() if m.name.split('/')[-1] == n][0]\n"
      "    return t.extractfile(m).read().decode()\n" +
          script,
      {box});
}

// Drops colour sequences: "\x1b[31mred\x1b[0m" gives "red". The search runs to the next 'm', so a
// sequence of another kind would take the text up to there with it; one with no 'm' after it cuts
// off the rest.
std::string StripAnsi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = s.find('m', i);
      if (end == std::string::npos) break;
      // The loop's own increment then steps past the 'm'.
      i = end;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Finds processes by text in their starting environment. Children inherit that by default, so
// descendants are found even after their parent has gone.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // The test process may carry the marker itself.
    if (pid == ::getpid()) continue;
    if (Zombie(ReadFile(it->path() / "stat"))) continue;
    if (ReadFile(it->path() / "environ").find(marker) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

::testing::AssertionResult NoProcessLeft(const std::string& marker, std::chrono::milliseconds deadline) {
  if (Eventually([&] { return ProcessesWith(marker).empty(); }, deadline)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ProcessesWith(marker).size() << " processes left";
}

// Direct children only; unlike ProcessesWith, this counts zombies as well.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(it->path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") " so that the fields can be read by position: "42 (sh) S 7" leaves "S 7", state S
    // and parent 7.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

bool Running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.rfind(')') != std::string::npos && !Zombie(stat);
}

// Splits at the first '=', so "a=b=c" gives a the value "b=c". Lines with no '=' or no name are
// skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> Settings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The caller's entries go in unfiltered. Of the inherited ones, SSL_CERT_FILE and every VARDEX_
// setting but VARDEX_BIN_DIR are left out, so the settings of the machine running the tests don't
// change the host's behaviour.
std::vector<std::string> HostEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("SSL_CERT_FILE=", 0) == 0) continue;
    if (entry.rfind("VARDEX_", 0) != 0 || entry.rfind("VARDEX_BIN_DIR=", 0) == 0) env.push_back(entry);
  }
  // Parallel test processes spread over the range; below the SSH ports.
  env.push_back("VARDEX_HOST_MIN_PORT=" + std::to_string(SpreadStart(12000, 40, 200)));
  env.push_back("VARDEX_HOST_MAX_PORT=19999");
  return env;
}

Child::Child(base::ProcessSpec launch, ChildOptions options) : path_(launch.path), options_(options) {
  launch.new_session = options.own_session;
  if (options.pipe_stdin) launch.stdin_data = "";
  auto [proc, err] = base::Process::Start(launch, {true, true});
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  proc_ = std::move(proc);
  // After a failed start proc_ stays empty; the other methods test for that, so the test fails
  // without a crash.
  if (proc_) output_.Start(proc_->StdoutFd(), proc_->StderrFd());
}

// The order matters: the process is ended and reaped first, then the readers are joined, and only
// then is the output complete enough to search.
Child::~Child() {
  if (!proc_) return;
  if (!Done()) {
    (void)::kill(options_.own_session ? -proc_->Pid() : proc_->Pid(), SIGKILL);
    ADD_FAILURE() << path_ << " was still running\n" << Stdout() << Stderr();
  }
  (void)proc_->Wait();
  output_.Join();
  // No secret reaches any line: the user's output or the diagnostic log.
  std::vector<std::string> secrets = secrets_ ? secrets_() : std::vector<std::string>{};
  // Searches the raw streams, not the tidied text of Stdout(). An empty secret would match each
  // line, and one with a line break none. The list is asked for only now, so it can include
  // secrets made during the run.
  for (const std::string& stream : {output_.Stdout(), output_.Stderr()}) {
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);)
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
  }
}

void Child::Forbid(std::vector<std::string> secrets) {
  secrets_ = [secrets = std::move(secrets)] { return secrets; };
}

void Child::Forbid(std::function<std::vector<std::string>()> secrets) { secrets_ = std::move(secrets); }

void Child::Write(const std::string& text) {
  if (proc_ && proc_->StdinFd() >= 0) (void)!::write(proc_->StdinFd(), text.data(), text.size());
}

void Child::CloseStdin() {
  if (proc_) proc_->CloseStdin();
}

// A negative id signals the whole process group. That needs own_session, which makes the child the
// leader of a group numbered by its own pid.
void Child::InterruptGroup() {
  if (proc_) (void)::kill(-proc_->Pid(), SIGINT);
}

void Child::Signal(int sig) {
  if (proc_) (void)::kill(proc_->Pid(), sig);
}

std::string Child::Stdout() {
  std::string out = output_.Stdout();
  if (!options_.keep_colour) out = StripAnsi(out);
  // Removes the '\r' and searches again from the start, so "a\r\r\n" also ends up as "a\n".
  for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  return out;
}

std::string Child::Stderr() { return output_.Stderr(); }

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  return Eventually([&] { return Stdout().find(text) != std::string::npos; }, deadline);
}

// Gives -1 when the process never started, missed the deadline or died by a signal. Joining the
// readers first means a caller that has the code can also read the full output.
int Child::Code(std::chrono::milliseconds deadline) {
  if (!proc_ || !Eventually([&] { return Done(); }, deadline)) return -1;
  output_.Join();
  return status_.Signaled() ? -1 : status_.code;
}

// Returns the rest of the line after the newest prefix, or an empty string at the deadline. With
// prefix "inventory ", the line "inventory {}" yields "{}".
std::string Child::Ask(const std::string& request, const std::string& prefix, std::chrono::milliseconds deadline) {
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++n;
    return n;
  };
  // Counted before the request is written; otherwise a quick answer would be taken for an old one.
  size_t before = count(Stdout());
  Write(request);
  std::string line;
  Eventually(
      [&] {
        std::string now = Stdout();
        if (count(now) <= before) return false;
        size_t last = now.rfind(prefix);
        size_t end = now.find('\n', last);
        // The line may have arrived only in part, so wait for its end.
        if (end == std::string::npos) return false;
        line = now.substr(last + prefix.size(), end - last - prefix.size());
        return true;
      },
      deadline);
  return line;
}

// Needs a started process. The status is kept because a process can be reaped only once, and later
// calls must still find it.
bool Child::Done() {
  if (done_) return true;
  auto [st, err] = proc_->TryWait();
  if (st) {
    status_ = *st;
    done_ = true;
  }
  return done_;
}

std::unique_ptr<Child> StartHost(const std::string& dir, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra, ChildOptions options) {
  base::ProcessSpec launch;
  launch.path = BinPath("vardex");
  launch.args = args;
  launch.dir = dir;
  launch.env = HostEnvironment(extra);
  return std::make_unique<Child>(launch, options);
}

nlohmann::json Inventory(Child& standin) {
  std::string line = standin.Ask("inventory\n", "inventory ");
  EXPECT_NE(line, "");
  // An empty answer has already failed the test; the empty object spares the caller a parse
  // exception.
  return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line);
}

void Quit(Child& standin, std::chrono::milliseconds deadline) {
  standin.Write("quit\n");
  standin.CloseStdin();
  EXPECT_EQ(standin.Code(deadline), 0) << standin.Stderr();
}

// Writes a plugin configuration that runs the builder under /usr/bin/time, which puts its report
// in times_. The resulting setting has to be passed to the host as an extra entry, since
// HostEnvironment drops an inherited VARDEX_CONFIG.
TimedBuilder::TimedBuilder(const std::string& dir, const std::string& type, const std::string& program)
    : program_(program), times_(dir + "/builder-time.txt") {
  std::string plugins = dir + "/plugins.json";
  nlohmann::json config = {{"builders", {{type, {"/usr/bin/time", "-v", "-o", times_, BinPath(program)}}}}};
  std::ofstream(plugins) << config.dump();
  setting_ = "VARDEX_CONFIG=" + plugins;
}

void TimedBuilder::Report() const {
  // The report comes when the plugin ends.
  std::string usage;
  Eventually([&] { return (usage = ReadFile(times_)).find("Maximum resident") != std::string::npos; },
             std::chrono::seconds(5));
  const std::string label = "Maximum resident set size (kbytes): ";
  auto at = usage.find(label);
  if (at == std::string::npos) {
    std::cout << program_ << " peak memory: not reported\n" << usage;
    return;
  }
  // Takes what lies between the label and the line end, so a line ending in ": 5120" gives "5120".
  std::string kib = usage.substr(at + label.size(), usage.find('\n', at) - at - label.size());
  std::cout << program_ << " peak memory: " << kib << " KiB\n";
  ::testing::Test::RecordProperty("builder_max_rss_kib", kib);
}

}  // namespace vtest
