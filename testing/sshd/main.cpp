// Starts or stops a detached test sshd, for stand-in scripts:
//   vardex-test-sshd start DIR PORT   prints port, user, password and the
//                                     authorized_keys path, one per line
//   vardex-test-sshd stop DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/sshd/sshd.h"

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "start" && argc == 4) {
    vtest::SshdOptions options;
    options.dir = argv[2];
    options.port = static_cast<uint16_t>(std::atoi(argv[3]));
    options.detached = true;
    auto [sshd, err] = vtest::Sshd::Start(options);
    if (err) {
      std::fprintf(stderr, "%s\n", err->Error().c_str());
      return 1;
    }
    std::printf("port=%u\nuser=%s\npassword=%s\nauthorized_keys=%s\n", sshd->Port(), sshd->User().c_str(),
                sshd->Password().c_str(), sshd->AuthorizedKeysPath().c_str());
    return 0;
  }
  if (cmd == "stop" && argc == 3) {
    if (auto err = vtest::StopSshdIn(argv[2])) {
      std::fprintf(stderr, "%s\n", err->Error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: vardex-test-sshd start DIR PORT | stop DIR\n");
  return 2;
}
