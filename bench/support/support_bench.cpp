// Builder support against the standard tools, side by side in one run:
//   verifying a 1 GiB cached file (SHA-256) vs sha256sum,
//   a 1 GiB loopback HTTP download with verification (SHA-256, and MD5
//   as the ISO steps use) vs curl -o alone,
//   a 64 MiB upload through the communicator vs OpenSSH scp.
// The upload pair needs root (it starts the test sshd).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/socket.h"
#include "builder/common/download.h"
#include "communicator/ssh/comm.h"
#include "testing/httpserver/httpserver.h"
#include "testing/sshd/sshd.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBig = size_t(1) << 30;
constexpr size_t kUpload = size_t(64) << 20;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct World {
  std::string dir;
  std::string big;  // 1 GiB file
  std::string big_sha256, big_md5;
  std::string upload;  // 64 MiB file
  std::unique_ptr<vtest::HttpServer> http;

  World() {
    char tmpl[] = "/tmp/vardex-support-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    big = dir + "/big.iso";
    upload = dir + "/upload.bin";
    WriteRandom(big, kBig);
    WriteRandom(upload, kUpload);
    big_sha256 = Digest("sha256", big);
    big_md5 = Digest("md5", big);
    http = std::make_unique<vtest::HttpServer>();
    std::string path = big;
    http->Raw().Get("/big.iso", [path](const httplib::Request&, httplib::Response& res) {
      auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
      res.set_content_provider(kBig, "application/octet-stream",
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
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
    http.reset();
    fs::remove_all(dir);
  }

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
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      d->Update(buf.data(), static_cast<size_t>(in.gcount()));
    return d->Sum();
  }
};

World& W() {
  static World world;
  return world;
}

void Shell(benchmark::State& state, const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_VerifyCached_Client(benchmark::State& state) {
  auto config = std::make_shared<common::DownloadConfig>();
  config->Hash = common::Digest::SHA256();
  config->Checksum = W().big_sha256;
  common::DownloadClient client(config);
  for (auto _ : state) {
    auto [match, err] = client.VerifyChecksum(W().big);
    if (err || !match) state.SkipWithError("no match");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_VerifyCached_sha256sum(benchmark::State& state) {
  for (auto _ : state) Shell(state, "sha256sum " + Quote(W().big) + " > /dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// The digest runs beside the transfer, so the slower of the two sets the
// pace: SHA-256 (CPU instructions) keeps up with the wire, MD5 cannot.
void Download(benchmark::State& state, const char* digest, const std::string& sum) {
  std::string target = W().dir + "/download.iso";
  for (auto _ : state) {
    fs::remove(target);
    auto config = std::make_shared<common::DownloadConfig>();
    config->Url = W().http->Url("/big.iso");
    config->TargetPath = target;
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

struct SshWorld {
  ~SshWorld() {
    if (!remote_dir.empty()) fs::remove_all(remote_dir);
  }
  std::unique_ptr<vtest::Sshd> sshd;
  std::string key, remote_dir, error;
  SshWorld() {
    auto [s, err] = vtest::Sshd::Start();
    if (err) {
      error = err->Error();
      return;
    }
    sshd = std::move(s);
    key = W().dir + "/id_rsa";
    std::system(("/usr/bin/ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + key).c_str());
    std::ifstream pub(key + ".pub");
    std::stringstream ss;
    ss << pub.rdbuf();
    sshd->SetAuthorizedKeys(ss.str());
    // The login user cannot enter the benchmark's own (0700) directory.
    char tmpl[] = "/tmp/vardex-support-bench-remote-XXXXXX";
    remote_dir = ::mkdtemp(tmpl);
    std::system(("chown " + sshd->User() + " " + remote_dir).c_str());
  }
};

SshWorld& S() {
  static SshWorld world;
  return world;
}

void BM_Upload64MiB_Communicator(benchmark::State& state) {
  if (!S().sshd) return state.SkipWithError(S().error.c_str());
  std::ifstream in(W().upload, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    // Connection and handshake count, as they do for scp.
    auto [sock, derr] = base::Socket::Dial("127.0.0.1", S().sshd->Port());
    if (derr) return state.SkipWithError(derr->Error().c_str());
    auto [comm, err] = ssh::New(sock, ssh::ClientConfig{S().sshd->User(), {ssh::Password(S().sshd->Password())}});
    if (err) return state.SkipWithError(err->Error().c_str());
    if (auto uerr = comm->Upload(S().remote_dir + "/ours.bin", std::make_shared<vardex::StringSource>(content)))
      state.SkipWithError(uerr->Error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}

void BM_Upload64MiB_scp(benchmark::State& state) {
  if (!S().sshd) return state.SkipWithError(S().error.c_str());
  std::string cmd = "scp -q -i " + Quote(S().key) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -P " +
                    std::to_string(S().sshd->Port()) + " " + Quote(W().upload) + " " + S().sshd->User() +
                    "@127.0.0.1:" + S().remote_dir + "/theirs.bin";
  for (auto _ : state) Shell(state, cmd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}

}  // namespace

BENCHMARK(BM_VerifyCached_Client)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyCached_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download_ClientWithSha256Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download_ClientWithMd5Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Md5InMemoryBound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload64MiB_Communicator)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Upload64MiB_scp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
