// Serves the VirtualBox builder's download sites for the demo: the guest
// additions and their SHA256SUMS over HTTPS (a fresh test CA) and an
// installation ISO over HTTP, on free loopback ports. Prints one
// NAME=VALUE line per setting, then serves until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/sshd/sshd.h"
#include "testing/vboxmanage/standin.h"

int main() {
  auto [password, err] = vtest::SshdUserPassword();
  if (err) {
    std::fprintf(stderr, "vardex-vbox-sites: %s\n", err->Error().c_str());
    return 1;
  }
  const std::string version = "4.2.16";
  const std::string iso = std::string(4 << 20, '\0') + "vardex demo installer\n";
  const std::string additions = std::string(1 << 20, '\0') + "vardex demo guest additions\n";
  vtest::FileSite downloads(true);
  vtest::FileSite isos(false);
  vtest::PublishGuestAdditions(downloads, version, additions);
  isos.Set("/demo.iso", iso);
  std::printf("VARDEX_VIRTUALBOX_DOWNLOAD_URL=%s\n", downloads.BaseURL().c_str());
  std::printf("SSL_CERT_FILE=%s\n", downloads.CAFile().c_str());
  std::printf("ISO_URL=%s/demo.iso\n", isos.BaseURL().c_str());
  std::printf("ISO_MD5=%s\n", vtest::Md5Hex(iso).c_str());
  std::printf("SSH_USERNAME=%s\n", vtest::kSshdUser);
  std::printf("SSH_PASSWORD=%s\n", password.c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
