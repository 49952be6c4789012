#include "testing/vboxmanage/standin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "testing/httpserver/httpserver.h"
#include "testing/util/util.h"
#include "text/hex.h"

namespace vtest {
namespace {

std::string DigestHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Sets len to the digest's real size, 16 bytes for MD5 and 32 for SHA-256; only that part of the
  // buffer is encoded.
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string VBoxStandInProgramDir() { return VARDEX_VBOXMANAGE_STANDIN_DIR; }

VBoxStandIn::VBoxStandIn() : StandInTools("vbox-standin", {VBoxStandInProgramDir()}) {
  Export({"VBOXMANAGE_STANDIN_DIR=" + Dir(), "VBOXMANAGE_STANDIN_SSHD=" + TestBinDir() + "/vardex-test-sshd"});
}

// Runs before the base class is destroyed, while Dir() can still be used to find running guests.
VBoxStandIn::~VBoxStandIn() { StopAll(); }

std::string VBoxStandIn::GuestDir() const {
  std::string dir = Dir() + "/guest";
  std::filesystem::create_directories(dir);
  // Set separately because the umask applies to the mode at creation. World-writable lets a guest
  // user other than the test's own upload here; the sticky bit keeps users from removing each
  // other's files.
  std::filesystem::permissions(dir, std::filesystem::perms(01777));
  return dir;
}

std::vector<std::string> VBoxStandIn::Subcommands() const {
  std::vector<std::string> names;
  // An empty call still adds "", so indexes match those of Calls().
  for (const auto& call : Calls()) names.push_back(call.empty() ? "" : call[0]);
  return names;
}

std::vector<std::string> VBoxStandIn::Scancodes() const {
  std::vector<std::string> codes;
  std::istringstream in(ReadFile(Dir() + "/scancodes.log"));
  for (std::string line; std::getline(in, line);) codes.push_back(line);
  return codes;
}

std::vector<std::string> VBoxStandIn::Machines() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing machines directory yields an empty list instead of an
  // exception.
  for (std::filesystem::directory_iterator it(Dir() + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
    if (std::filesystem::exists(it->path() / "vm.json")) names.push_back(it->path().filename().string());
  }
  return names;
}

void VBoxStandIn::SetVersion(const std::string& version) const { std::ofstream(Dir() + "/version") << version << "\n"; }

// True means a pid file was found, not that stopping succeeded: the command's status is dropped.
bool VBoxStandIn::StopAll() const {
  bool any = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(Dir() + "/machines", ec), end; !ec && it != end; it.increment(ec)) {
    auto sshd = it->path() / "sshd";
    if (!std::filesystem::exists(sshd / "sshd.pid")) continue;
    any = true;
    std::string cmd = TestBinDir() + "/vardex-test-sshd stop '" + sshd.string() + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  return any;
}

FileSite::FileSite(bool tls) : slow_active_(std::make_shared<std::atomic<int>>(0)) {
  if (tls) {
    tls_ = std::make_unique<TlsFiles>(MakeTestTls());
    server_ = std::make_unique<HttpServer>(tls_->server_cert, tls_->server_key);
  } else {
    server_ = std::make_unique<HttpServer>();
  }
  server_->Raw().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
      // Held only to count and copy the answer, so a response is built without blocking Set.
      // Unknown paths are counted too.
      base::MutexLock lock(mu_);
      requests_[req.path]++;
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      answer = it->second;
    }
    if (answer.slow) {
      auto active = slow_active_;
      // Announces 1 GiB but sends 1 KiB per 50 ms, over 14 hours in full, so the download lasts
      // until the client leaves and the write fails.
      res.set_content_provider(1 << 30, "application/octet-stream",
                               [active](size_t offset, size_t, httplib::DataSink& sink) {
                                 ++*active;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 std::string chunk(1024, 'x');
                                 bool ok = sink.write(chunk.data(), chunk.size());
                                 --*active;
                                 return ok;
                               });
      return;
    }
    res.status = answer.status;
    res.set_content(answer.body, "application/octet-stream");
  });
  server_->Start();
}

FileSite::~FileSite() {
  // Stopped first, since the handler uses this object's members.
  server_->Stop();
  if (tls_) RemoveTestTls(*tls_);
}

std::string FileSite::CAFile() const { return tls_ ? tls_->ca_cert : ""; }

void FileSite::Set(const std::string& path, std::string body, int status) {
  base::MutexLock lock(mu_);
  answers_[path] = Answer{status, std::move(body), false};
}

void FileSite::SetSlow(const std::string& path) {
  base::MutexLock lock(mu_);
  answers_[path] = Answer{200, "", true};
}

std::string FileSite::BaseURL() const { return server_->Url(""); }

int FileSite::Requests(const std::string& path) const {
  base::MutexLock lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

// Counts chunks being sent, not connections, so it can read false briefly between two chunks.
bool FileSite::SlowActive() const { return slow_active_->load() > 0; }

std::string Sha256Hex(const std::string& data) { return DigestHex(EVP_sha256(), data); }
std::string Md5Hex(const std::string& data) { return DigestHex(EVP_md5(), data); }

void PublishGuestAdditions(FileSite& site, const std::string& version, const std::string& iso) {
  std::string name = "VBoxGuestAdditions_" + version + ".iso";
  site.Set("/virtualbox/" + version + "/" + name, iso);
  // Another file's entry comes first, so a client must pick its checksum by name, not take the
  // first line.
  site.Set("/virtualbox/" + version + "/SHA256SUMS",
           Sha256Hex("other") + " *VBoxSDK-" + version + ".zip\n" + Sha256Hex(iso) + " *" + name + "\n");
}

}  // namespace vtest
