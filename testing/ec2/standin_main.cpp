// The EC2 stand-in as a process of its own, with a real sshd as every
// instance (a running instance's DNS name is 127.0.0.1; the sshd accepts
// each key pair the stand-in makes):
//
//   vardex-test-ec2
//
// prints one "name=value" line each: endpoint, ca_file, access_key,
// secret_key, source_ami, ssh_port, ssh_user, then "ready". It then reads
// commands on standard input, one a line:
//   inventory   prints "inventory " and a JSON object with the key pairs,
//               groups, instances (id, state) and images (id, name, state)
//   quit        (or the end of the input) stops sshd and the stand-in
#include <csignal>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/ec2/ec2_stand_in.h"
#include "testing/sshd/sshd.h"
#include "testing/util/util.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // An interrupt meant for a build in the same terminal must not end us.
  std::signal(SIGINT, SIG_IGN);
  auto [sshd, err] = vtest::Sshd::Start();
  if (err) {
    std::cerr << err->Error() << "\n";
    return 1;
  }
  vtest::Ec2StandIn::Options options;
  options.authorized_keys = sshd->AuthorizedKeysPath();
  vtest::Ec2StandIn stand_in(options);
  const std::string source = "ami-0vardex0source";
  stand_in.AddSourceImage(source, "vardex source image");

  std::cout << "endpoint=" << stand_in.Endpoint() << "\n"
            << "ca_file=" << stand_in.CAFile() << "\n"
            << "access_key=" << options.access_key << "\n"
            << "secret_key=" << options.secret_key << "\n"
            << "source_ami=" << source << "\n"
            << "ssh_port=" << sshd->Port() << "\n"
            << "ssh_user=" << sshd->User() << "\n"
            << "ready" << std::endl;

  vtest::AnswerInventory([&] { return stand_in.InventoryJson(); });
  stand_in.Stop();
  sshd->Stop();
  return 0;
}
