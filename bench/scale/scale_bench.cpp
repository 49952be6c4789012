// Scale benchmark of the host: runs `vardex build` on templates of N test
// builds (N = 1, 10, 50, 200, 500 unless given on the command line) and on
// one build with 0, 1, 10 and 50 shell provisioners, then N = 500 once more
// with a hard descriptor limit of 1024 as well. Every run starts with a soft
// descriptor limit of 1024 (-nofile=K for another; 0 keeps this process's). For each run it prints the wall time, the
// host's own CPU time (user and system; plugins not counted), the host's peak memory, threads and open descriptors
// (sampled every few milliseconds), and how many builds finished or errored. Each N is run R times (-repeat=R, 5 by
// default) and the run of median wall time is shown, with the fastest and slowest; the last line gives the ratio of
// the last N's median to the first N's.
//
// It uses the test builder plugin (vardex-host-test-builder) through
// VARDEX_CONFIG and the programs beside it in build/bin/.
//
// Usage: vardex-scale-bench [-nofile=K] [-repeat=R] [N ...]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A "Name:   value" line of /proc/PID/status, as a number (0 when absent).
long StatusField(const std::string& status, const std::string& name) {
  auto pos = status.find("\n" + name + ":");
  if (pos == std::string::npos) return 0;
  return std::strtol(status.c_str() + pos + name.size() + 2, nullptr, 10);
}

int CountFds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

struct Sample {
  long peak_kib = 0;
  long threads = 0;
  int fds = 0;
};

struct Outcome {
  double wall_s = 0;
  double user_s = 0, sys_s = 0;
  Sample peak;
  int code = 0;
  int finished = 0, errored = 0;
  std::map<std::string, int> errors;  // error text -> builds
};

// Runs the host once: `vardex build template.json` in dir with the given
// descriptor limits (hard 0 keeps ours).
Outcome RunHost(const fs::path& dir, rlim_t soft, rlim_t hard) {
  std::string vardex = (BinDir() / "vardex").string();
  std::string limit = hard ? "ulimit -n " + std::to_string(hard) + " && " : "";
  if (soft) limit += "ulimit -S -n " + std::to_string(soft) + " && ";
  limit += "exec \"$0\" \"$@\"";
  std::vector<std::string> args = {"/bin/sh", "-c", limit, vardex, "build", "template.json"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VARDEX_", 0) != 0) env.emplace_back(*e);
  env.push_back("VARDEX_CONFIG=" + (dir / "config.json").string());
  env.push_back("VARDEX_CACHE_DIR=" + (dir / "cache").string());
  env.push_back("VARDEX_HOST_MIN_PORT=20000");
  env.push_back("VARDEX_HOST_MAX_PORT=59999");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A group of its own, so that a host that hangs or aborts can be ended
  // together with the plugins it leaves behind.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  Outcome o;
  auto start = Clock::now();
  pid_t pid;
  if (int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), envp.data()); rc != 0) {
    std::fprintf(stderr, "spawn: %s\n", std::strerror(rc));
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return ended; })) {
      std::fprintf(stderr, "the host ran for 5 minutes: killed\n");
      ::kill(-pid, SIGKILL);
    }
  });
  std::atomic<bool> done{false};
  Sample peak;
  std::thread sampler([&] {
    std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    while (!done) {
      std::string status = ReadFile(status_path);
      peak.peak_kib = std::max(peak.peak_kib, StatusField(status, "VmHWM"));
      peak.threads = std::max(peak.threads, StatusField(status, "Threads"));
      peak.fds = std::max(peak.fds, CountFds(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Waits for the end without reaping, so the host's own CPU times can
  // still be read (its reaped plugins are counted apart).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  o.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 14 and 15 (utime, stime) counted from 3 after the name.
  o.user_s = std::stod(fields.at(11)) / tick;
  o.sys_s = std::stod(fields.at(12)) / tick;
  done = true;
  sampler.join();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  watchdog.join();
  o.peak = peak;
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::kill(-pid, SIGKILL);  // plugins of a host that did not end them

  std::istringstream out(ReadFile(dir / "out.txt"));
  std::string line;
  while (std::getline(out, line)) {
    if (line.find("' finished.") != std::string::npos) ++o.finished;
    auto e = line.find("' errored: ");
    if (e != std::string::npos) {
      ++o.errored;
      std::string text = line.substr(e + 11);
      if (auto esc = text.find("\x1b["); esc != std::string::npos) text.resize(esc);
      ++o.errors[text];
    }
  }
  return o;
}

void WriteConfig(const fs::path& dir) {
  std::ofstream(dir / "config.json") << R"({"builders": {"hosttest": ")"
                                     << (BinDir() / "vardex-host-test-builder").string() << R"("}})";
}

void WriteBuilds(const fs::path& dir, int n) {
  std::ofstream t(dir / "template.json");
  t << R"({"builders": [)";
  for (int i = 0; i < n; ++i) {
    if (i) t << ", ";
    t << R"({"type": "hosttest", "name": "b)" << i << R"(", "dir": ")" << (dir / ("out-" + std::to_string(i))).string()
      << R"("})";
  }
  t << "]}";
}

void WriteProvisioners(const fs::path& dir, int n) {
  std::ofstream t(dir / "template.json");
  t << R"({"builders": [{"type": "hosttest", "name": "p", "mode": "provision", "dir": ")" << (dir / "out").string()
    << R"("}], "provisioners": [)";
  for (int i = 0; i < n; ++i) t << (i ? ", " : "") << R"({"type": "shell", "inline": ["true"]})";
  t << "]}";
}

void Clean(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("out-", 0) == 0 || e.path().filename() == "out") fs::remove_all(e.path());
}

void Header(const char* what) {
  std::printf("%-22s %8s %9s %8s %8s %10s %8s %6s %9s %8s %5s\n", what, "wall s", "cpu s", "user s", "sys s",
              "cpu/b ms", "peak MiB", "thr", "fds", "ok/err", "exit");
}

// Wall times of a few milliseconds need the third decimal.
void Row(const std::string& label, int builds, const Outcome& o) {
  double cpu = o.user_s + o.sys_s;
  std::printf("%-22s %8.3f %9.2f %8.2f %8.2f %10.1f %8.1f %6ld %9d %4d/%-3d %5d\n", label.c_str(), o.wall_s, cpu,
              o.user_s, o.sys_s, builds ? cpu * 1000 / builds : 0.0, o.peak.peak_kib / 1024.0, o.peak.threads,
              o.peak.fds, o.finished, o.errored, o.code);
  for (const auto& [text, count] : o.errors) std::printf("    %d x errored: %s\n", count, text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  rlim_t soft = 1024;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-nofile=", 0) == 0) {
      soft = std::strtoull(a.c_str() + 8, nullptr, 10);
    } else if (a.rfind("-repeat=", 0) == 0) {
      repeat = std::max(1, std::atoi(a.c_str() + 8));
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {1, 10, 50, 200, 500};
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("descriptor limit of this process: soft %llu, hard %llu; runs start with soft %llu\n",
              static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(lim.rlim_max),
              static_cast<unsigned long long>(soft ? soft : lim.rlim_cur));

  char tmpl[] = "/tmp/vardex-scale-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  WriteConfig(dir);

  Header("builds");
  std::vector<double> medians;
  for (int n : counts) {
    WriteBuilds(dir, n);
    std::vector<Outcome> runs;
    for (int r = 0; r < repeat; ++r) {
      runs.push_back(RunHost(dir, soft, 0));
      Clean(dir);
    }
    std::sort(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) { return a.wall_s < b.wall_s; });
    const Outcome& median = runs[runs.size() / 2];
    medians.push_back(median.wall_s);
    Row("N=" + std::to_string(n), n, median);
    if (repeat > 1)
      std::printf("    median of %d runs; wall %.3f to %.3f s\n", repeat, runs.front().wall_s, runs.back().wall_s);
  }
  if (counts.size() > 1 && medians.front() > 0)
    std::printf("median wall N=%d / N=%d: %.1fx\n", counts.back(), counts.front(), medians.back() / medians.front());

  Header("provisioners");
  std::map<int, double> prov;
  for (int p : {0, 1, 10, 50}) {
    WriteProvisioners(dir, p);
    Outcome o = RunHost(dir, soft, 0);
    prov[p] = o.wall_s;
    Row("P=" + std::to_string(p), 1, o);
    Clean(dir);
  }
  double one = prov[1] - prov[0];
  std::printf("per provisioner (over P=0): P=1 %.3f s, P=10 %.3f s, P=50 %.3f s; P=10 minus 10 x P=1: %+.3f s\n", one,
              (prov[10] - prov[0]) / 10, (prov[50] - prov[0]) / 50, (prov[10] - prov[0]) - 10 * one);

  Header("hard limit 1024");
  int n = std::max(500, counts.back());
  WriteBuilds(dir, n);
  Outcome o = RunHost(dir, 1024, 1024);
  Row("N=" + std::to_string(n), n, o);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
