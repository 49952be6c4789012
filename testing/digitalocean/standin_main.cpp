// The DigitalOcean API stand-in as a program of its own, with a real sshd
// as every droplet's guest: an active droplet's address is 127.0.0.1, and
// the sshd accepts each uploaded key. Prints one NAME=VALUE line per
// setting, then serves until its standard input ends; then prints what the
// builds left behind ("alive: ..." lines and "images: N") and exits.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/digitalocean/fake_api.h"
#include "testing/sshd/sshd.h"

int main() {
  auto [sshd, err] = vtest::Sshd::Start();
  if (err) {
    std::fprintf(stderr, "vardex-digitalocean-standin: %s\n", err->Error().c_str());
    return 1;
  }
  vtest::FakeDigitalOceanOptions options;
  options.authorized_keys = sshd->AuthorizedKeysPath();
  vtest::FakeDigitalOcean api(options);
  std::printf("VARDEX_DIGITALOCEAN_BASE_URL=%s\n", api.BaseURL().c_str());
  std::printf("SSL_CERT_FILE=%s\n", api.CAFile().c_str());
  std::printf("CLIENT_ID=%s\n", options.client_id.c_str());
  std::printf("API_KEY=%s\n", options.api_key.c_str());
  std::printf("SSH_USERNAME=%s\n", sshd->User().c_str());
  std::printf("SSH_PORT=%u\n", static_cast<unsigned>(sshd->Port()));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  api.Stop();
  sshd->Stop();
  for (const auto& line : api.Alive()) std::printf("alive: %s\n", line.c_str());
  std::printf("requests: %zu\n", api.Journal().size());
  std::fflush(stdout);
  return 0;
}
