// Test helpers around the stand-in VBoxManage script (this directory) and
// the download sites the VirtualBox builder talks to.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testing/util/standin_tools.h"

namespace vtest {

class HttpServer;
struct TlsFiles;

// The directory holding the stand-in VBoxManage.
std::string VBoxStandInProgramDir();

// One stand-in state directory, with the stand-in first on this process's
// PATH (and VBOXMANAGE_STANDIN_DIR set) while the object lives. The
// destructor stops any sshd a machine left running and removes the state.
// Calls() holds argument lists; FailOn takes "SUBCOMMAND [WORD...]" (see
// the script).
class VBoxStandIn : public StandInTools {
 public:
  VBoxStandIn();
  ~VBoxStandIn();

  // A world-writable directory for files the guest writes.
  std::string GuestDir() const;

  // The first argument of every call, in order.
  std::vector<std::string> Subcommands() const;
  std::vector<std::string> Scancodes() const;
  // Names of the machines still registered.
  std::vector<std::string> Machines() const;
  void SetVersion(const std::string& version) const;
  // Stops every sshd the stand-in started; true when one was still running.
  bool StopAll() const;
};

// An in-process HTTP or HTTPS server on a free loopback port, serving
// fixed answers by path and counting requests.
class FileSite {
 public:
  // tls: HTTPS with a fresh test CA (CAFile()).
  explicit FileSite(bool tls);
  ~FileSite();
  FileSite(const FileSite&) = delete;
  FileSite& operator=(const FileSite&) = delete;

  void Set(const std::string& path, std::string body, int status = 200);
  // Answers this path slowly: body bytes trickle out until the client gives up.
  void SetSlow(const std::string& path);
  std::string BaseURL() const;  // http(s)://127.0.0.1:PORT
  std::string CAFile() const;
  int Requests(const std::string& path) const;
  // Whether a slow answer is still being written.
  bool SlowActive() const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    bool slow = false;
  };
  std::unique_ptr<TlsFiles> tls_;
  std::unique_ptr<HttpServer> server_;
  mutable base::Mutex mu_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::map<std::string, int> requests_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<int>> slow_active_;
};

// The download site of the guest additions for one version: the ISO and a
// SHA256SUMS list naming it, on an HTTPS FileSite.
std::string Sha256Hex(const std::string& data);
std::string Md5Hex(const std::string& data);
void PublishGuestAdditions(FileSite& site, const std::string& version, const std::string& iso);

}  // namespace vtest
