// Builder support against the standard tools, side by side in one run:
//   verifying a 1 GiB cached file (SHA-256) vs sha256sum,
//   a 1 GiB loopback HTTP download with verification (SHA-256, and MD5
//   as the ISO steps use) vs curl -o alone,
//   a 256 MiB upload through the communicator vs OpenSSH scp -O, each with
//   its process's peak memory (peak_rss_MiB).
// The upload pair needs root (it starts the test sshd).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/socket.h"
#include "builder/common/download.h"
#include "communicator/ssh/comm.h"
#include "testing/httpserver/httpserver.h"
#include "testing/sshd/sshd.h"

// POSIX leaves the declaration of environ to the program; RunMeasured hands it on so that the
// child sees the same environment as the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Both sizes are whole multiples of the 1 MiB chunk that WriteRandom writes. BM_Md5InMemoryBound
// also counts on kBig being exactly 1024 such chunks.
constexpr size_t kBig = size_t(1) << 30;
constexpr size_t kUpload = size_t(256) << 20;

// The single quotes keep the shell from splitting or expanding the path. Nothing is escaped, so
// the path must not hold a single quote itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The 1 GiB file, its two digests and the HTTP server that hands it out, shared by the verify and
// download benchmarks. The digests are taken from the file itself, so they must be computed after
// WriteRandom and before a benchmark uses them as the expected checksum.
struct World {
  std::string dir;
  std::string big;  // 1 GiB file
  std::string big_sha256, big_md5;
  std::unique_ptr<vtest::HttpServer> http;

  World() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/vardex-support-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    big = dir + "/big.iso";
    WriteRandom(big, kBig);
    big_sha256 = Digest("sha256", big);
    big_md5 = Digest("md5", big);
    http = std::make_unique<vtest::HttpServer>();
    std::string path = big;
    // The handler keeps its own copy of the path, since it runs on requests that arrive after this
    // constructor's locals are gone. Each request opens its own stream, so one request's read
    // position cannot disturb another's.
    http->Raw().Get("/big.iso", [path](const httplib::Request&, httplib::Response& res) {
      auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
      res.set_content_provider(kBig, "application/octet-stream",
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The provider is called again with a growing offset until kBig
                                 // bytes are out, and each call sends at most this 1 MiB. One
                                 // buffer per server thread spares an allocation for each piece.
                                 static thread_local std::string buf(1 << 20, '\0');
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 size_t n = std::min(length, buf.size());
                                 file->read(buf.data(), static_cast<std::streamsize>(n));
                                 return sink.write(buf.data(), static_cast<size_t>(file->gcount()));
                               });
    });
    http->Start();
  }
  ~World() {
    // The server goes first, so that no request is still reading the file when its directory is
    // removed.
    http.reset();
    fs::remove_all(dir);
  }

  // The fixed seed gives the same bytes on every run, which keeps results comparable. The size is
  // rounded up to a whole chunk: asking for 1.5 MiB would write 2 MiB.
  static void WriteRandom(const std::string& path, size_t size) {
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    std::ofstream out(path, std::ios::binary);
    for (size_t done = 0; done < size; done += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  static std::string Digest(const std::string& name, const std::string& path) {
    auto d = common::Digest::New(name);
    std::ifstream in(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // The last, short read sets the stream's fail state yet still delivers bytes, hence the second
    // test on gcount. For the 1 GiB file, 1024 reads are full and the next one returns 0 bytes and
    // ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      d->Update(buf.data(), static_cast<size_t>(in.gcount()));
    return d->Sum();
  }
};

// Built on the first call and kept until the program exits, so a run filtered to the uploads does
// not create the 1 GiB file.
World& W() {
  static World world;
  return world;
}

// Any nonzero result counts as a failure, be it the command's exit status or system() being unable
// to start a shell.
void Shell(benchmark::State& state, const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_VerifyCached_Client(benchmark::State& state) {
  auto config = std::make_shared<common::DownloadConfig>();
  config->Hash = common::Digest::SHA256();
  // This first use of W() stands before the timed loop, so creating and hashing the file is not
  // part of the measurement.
  config->Checksum = W().big_sha256;
  common::DownloadClient client(config);
  for (auto _ : state) {
    auto [match, err] = client.VerifyChecksum(W().big);
    if (err || !match) state.SkipWithError("no match");
  }
  // Three iterations report 3 GiB in all, which the library divides by the elapsed time to show a
  // rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_VerifyCached_sha256sum(benchmark::State& state) {
  // The digest is printed to /dev/null and not compared; the time includes starting the shell and
  // the tool.
  for (auto _ : state) Shell(state, "sha256sum " + Quote(W().big) + " > /dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// The digest runs beside the transfer, so the slower of the two sets the
// pace: SHA-256 (CPU instructions) keeps up with the wire, MD5 cannot.
void Download(benchmark::State& state, const char* digest, const std::string& sum) {
  std::string target = W().dir + "/download.iso";
  for (auto _ : state) {
    // Every iteration writes a new file instead of meeting the one before it. Removing a file that
    // does not exist is no error, so the first pass needs no special case.
    fs::remove(target);
    auto config = std::make_shared<common::DownloadConfig>();
    config->Url = W().http->Url("/big.iso");
    config->TargetPath = target;
    // A digest gathers state as data is fed to it, so each download gets a new one along with its
    // own config.
    config->Hash = common::Digest::New(digest);
    config->Checksum = sum;
    auto [path, err] = common::DownloadClient(config).Get();
    if (err) state.SkipWithError(err->Error().c_str());
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_Download_ClientWithSha256Check(benchmark::State& state) { Download(state, "sha256", W().big_sha256); }
void BM_Download_ClientWithMd5Check(benchmark::State& state) { Download(state, "md5", W().big_md5); }

// Hashes 1024 times 1 MiB from memory, the same amount as one download but without disk or
// network. The result is the ceiling for the download with the MD5 check.
void BM_Md5InMemoryBound(benchmark::State& state) {
  std::string buf(1 << 20, 'x');
  for (auto _ : state) {
    auto d = common::Digest::MD5();
    for (int i = 0; i < 1024; ++i) d->Update(buf.data(), buf.size());
    benchmark::DoNotOptimize(d->Sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_Download_curl(benchmark::State& state) {
  std::string target = W().dir + "/download.iso";
  for (auto _ : state) {
    fs::remove(target);
    Shell(state, "curl -s -o " + Quote(target) + " " + W().http->Url("/big.iso"));
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// The upload pair's counterpart to World: a test sshd, the file to send, a key pair and a
// directory the login user can write to. If sshd does not start, the constructor returns early
// with error set and sshd null, and whoever uses S() must test sshd before calling through it.
struct SshWorld {
  ~SshWorld() {
    // After an early return from the constructor both names are still empty and there is nothing
    // to remove.
    if (!remote_dir.empty()) fs::remove_all(remote_dir);
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::unique_ptr<vtest::Sshd> sshd;
  std::string dir, upload, key, remote_dir, error;
  SshWorld() {
    auto [s, err] = vtest::Sshd::Start();
    if (err) {
      error = err->Error();
      return;
    }
    sshd = std::move(s);
    char local[] = "/tmp/vardex-support-bench-upload-XXXXXX";
    dir = ::mkdtemp(local);
    upload = dir + "/upload.bin";
    World::WriteRandom(upload, kUpload);
    key = dir + "/id_rsa";
    std::system(("/usr/bin/ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + key).c_str());
    std::ifstream pub(key + ".pub");
    std::stringstream ss;
    ss << pub.rdbuf();
    // The public key lets scp log in without a password; the communicator's program logs in with
    // the password instead.
    sshd->SetAuthorizedKeys(ss.str());
    // The login user cannot enter the benchmark's own (0700) directory.
    char tmpl[] = "/tmp/vardex-support-bench-remote-XXXXXX";
    remote_dir = ::mkdtemp(tmpl);
    // mkdtemp creates the directory for its owner alone, so it has to be handed to the login user
    // before an upload can write there.
    std::system(("chown " + sshd->User() + " " + remote_dir).c_str());
  }
};

SshWorld& S() {
  static SshWorld world;
  return world;
}

// Runs a program to its end with the text on its standard input; its peak
// resident memory in KiB, or -1 when it failed.
long RunMeasured(std::vector<std::string> args, const std::string& input) {
  int in[2];
  // Close-on-exec keeps the child from inheriting the pipe's write end. If it held that end, its
  // standard input would never reach end of file. The copy that dup2 puts on descriptor 0 does not
  // carry the flag and stays open.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers lead into args, which is taken by value and so outlives the spawn; exec wants the
  // list closed by a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so args[0] must be a path to the program. It returns the
  // error number itself rather than setting errno.
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  // A failed write does not end the run here; the child's exit status decides below.
  if (::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would give the largest of all
  // children waited for so far. A signal may interrupt the wait, so it is repeated on EINTR.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Linux gives ru_maxrss in KiB, which is what Upload converts from.
  return usage.ru_maxrss;
}

// One upload, process start and SSH handshake included, the same for both:
// the communicator's side (the program that serves it behind the RPC layer,
// as a builder plugin does, and sends it a file) against scp -O, which
// speaks the same sink protocol.
void Upload(benchmark::State& state, std::vector<std::string> args, const std::string& input) {
  if (!S().sshd) return state.SkipWithError(S().error.c_str());
  long peak = 0;
  for (auto _ : state) {
    long kib = RunMeasured(args, input);
    // Returning here leaves out the byte count and the memory counter, so a failed run shows no
    // figures.
    if (kib < 0) return state.SkipWithError(("failed: " + args[0]).c_str());
    peak = std::max(peak, kib);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
  // The highest peak of all iterations is reported, not the mean: 20480 KiB shows as 20.
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_Upload_Communicator(benchmark::State& state) {
  // The helper program is looked up beside the running benchmark, so both must be built into the
  // same directory.
  std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "vardex-test-upload").string();
  // The arguments are built before Upload checks for a missing sshd, so each use of it is guarded
  // here too. The password goes in through standard input and not the argument list.
  Upload(state,
         {program, std::to_string(S().sshd ? S().sshd->Port() : 0), S().sshd ? S().sshd->User() : "",
          S().remote_dir + "/ours.bin", S().upload},
         S().sshd ? S().sshd->Password() + "\n" : "");
}

void BM_Upload_scp(benchmark::State& state) {
  // The test sshd's host key is unknown to the user running this, so it is accepted unasked and
  // recorded in /dev/null. BatchMode makes scp fail instead of waiting for an answer at a prompt.
  Upload(state,
         {"/usr/bin/scp", "-O", "-q", "-i", S().key, "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-P", std::to_string(S().sshd ? S().sshd->Port() : 0),
          S().upload, (S().sshd ? S().sshd->User() : "") + "@127.0.0.1:" + S().remote_dir + "/theirs.bin"},
         "");
}

}  // namespace

// Wall-clock time is used because much of the work happens in child processes and server threads,
// which the benchmark thread's CPU time would miss. The fixed count keeps the library from
// repeating these long runs until it is satisfied.
BENCHMARK(BM_VerifyCached_Client)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyCached_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download_ClientWithSha256Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download_ClientWithMd5Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Md5InMemoryBound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The shared prefix lets one filter, Upload256MiB, select both sides of the comparison.
BENCHMARK(BM_Upload_Communicator)->Name("Upload256MiB/communicator")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Upload_scp)->Name("Upload256MiB/scp")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
