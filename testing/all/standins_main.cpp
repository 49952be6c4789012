// Every stand-in a template with all four builders needs, in one process:
//
//   vardex-test-standins SOURCE TARGET
//
// starts the VirtualBox download sites (guest additions over HTTPS, the ISO
// over HTTP, which the VMware build downloads too), a state directory for
// the stand-in VBoxManage and one for the stand-in Fusion tools (their
// machines start the sshd fixture, the VMware one with an Xvnc), the EC2
// stand-in and the DigitalOcean stand-in, each with an sshd as its
// instances. It writes SOURCE (a template; relative paths in it are taken
// from the working directory) to TARGET (mode 0600: it holds the guest's
// password) with the stand-ins in place of the real sites, machines and
// credentials, and each provisioner's upload going to a path of its own per
// build (every guest is this machine). It prints the environment of the
// vardex run as NAME=VALUE lines, then "ready", and reads commands on
// standard input, one a line:
//   inventory   prints "inventory " and a JSON object: per builder type
//               what its stand-in holds (machines, instances, images...)
//   quit        (or the end of the input) stops every machine and stand-in
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/socket.h"
#include "testing/digitalocean/fake_api.h"
#include "testing/ec2/ec2_stand_in.h"
#include "testing/fusion/fusion.h"
#include "testing/sshd/sshd.h"
#include "testing/util/util.h"
#include "testing/vboxmanage/standin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAdditionsVersion = "4.2.16";
const std::string kSourceAmi = "ami-0vardex0source";

using vtest::ReadFile;

std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

std::string BuildName(const json& builder) {
  if (builder.contains("name") && builder["name"].is_string()) return builder["name"];
  return builder.value("type", "");
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "vardex-test-standins: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: vardex-test-standins SOURCE TARGET");
  std::signal(SIGPIPE, SIG_IGN);
  // An interrupt meant for a build in the same terminal must not end us.
  std::signal(SIGINT, SIG_IGN);

  json tpl;
  try {
    std::ifstream in(argv[1]);
    tpl = json::parse(in);
  } catch (const std::exception& e) {
    return Fail(std::string(argv[1]) + ": " + e.what());
  }
  auto [password, perr] = vtest::SshdUserPassword();
  if (perr) return Fail(perr->Error());

  vtest::TempDir work("vardex-standins");
  fs::permissions(work.path(), fs::perms(0755));
  // Every build's guest is this machine's throwaway user: uploads go here.
  const std::string guest_dir = work / "guest";
  fs::create_directories(guest_dir);
  fs::permissions(guest_dir, fs::perms(01777));

  // VirtualBox: the stand-in VBoxManage (first on PATH from here on) and its sites.
  vtest::VBoxStandIn vbox;
  vtest::FileSite downloads(true);
  vtest::FileSite isos(false);
  const std::string iso = std::string(4 << 20, '\0') + "vardex stand-in installer\n";
  vtest::PublishGuestAdditions(downloads, kAdditionsVersion, std::string(1 << 20, '\0') + "vardex guest additions\n");
  isos.Set("/installer.iso", iso);

  // VMware: the stand-in Fusion tools (ifconfig first on PATH from here on);
  // a machine's guest is an Xvnc, then an sshd on this port.
  vtest::FusionStandIn fusion;
  const uint16_t vmware_ssh_port = vtest::PortForLater();
  fusion.SetGuestSSHPort(vmware_ssh_port);

  // Amazon EBS: the EC2 stand-in, an sshd accepting each key pair it makes.
  auto [ec2_sshd, eerr] = vtest::Sshd::Start();
  if (eerr) return Fail(eerr->Error());
  vtest::Ec2StandIn::Options ec2_options;
  ec2_options.authorized_keys = ec2_sshd->AuthorizedKeysPath();
  vtest::Ec2StandIn ec2(ec2_options);
  ec2.AddSourceImage(kSourceAmi, "vardex source image");

  // DigitalOcean: the API stand-in, an sshd accepting each uploaded key.
  auto [do_sshd, derr] = vtest::Sshd::Start();
  if (derr) return Fail(derr->Error());
  vtest::FakeDigitalOceanOptions do_options;
  do_options.authorized_keys = do_sshd->AuthorizedKeysPath();
  vtest::FakeDigitalOcean digitalocean(do_options);

  // One CA file for every HTTPS stand-in: the plugins share SSL_CERT_FILE.
  const std::string ca_file = work / "ca.pem";
  std::ofstream(ca_file) << ReadFile(downloads.CAFile()) << ReadFile(ec2.CAFile()) << ReadFile(digitalocean.CAFile());

  const int spread = vtest::SpreadStart(0, 100, 50);
  for (auto& b : tpl["builders"]) {
    const std::string type = b.value("type", "");
    if (type == "virtualbox") {
      b["iso_url"] = isos.BaseURL() + "/installer.iso";
      b["iso_md5"] = vtest::Md5Hex(iso);
      b["ssh_username"] = vtest::kSshdUser;
      b["ssh_password"] = password;
      b["shutdown_command"] = "touch " + vbox.HaltMarker();
      // Uploads to the guest stay out of the shared home directory.
      b["guest_additions_path"] = guest_dir + "/VBoxGuestAdditions.iso";
      b["virtualbox_version_file"] = guest_dir + "/.vbox_version";
      b["ssh_host_port_min"] = 40000 + spread;
      b["ssh_host_port_max"] = 40000 + spread + 49;
    } else if (type == "vmware") {
      b["iso_url"] = isos.BaseURL() + "/installer.iso";
      b["iso_md5"] = vtest::Md5Hex(iso);
      b["ssh_username"] = vtest::kSshdUser;
      b["ssh_password"] = password;
      b["shutdown_command"] = "touch " + fusion.HaltMarker();
      b["ssh_port"] = vmware_ssh_port;
      b["vnc_port_min"] = 30000 + spread;
      b["vnc_port_max"] = 30000 + spread + 49;
      b["http_port_min"] = 35000 + spread;
      b["http_port_max"] = 35000 + spread + 49;
      if (b.contains("http_directory") && b["http_directory"].is_string())
        b["http_directory"] = Absolute(b["http_directory"]);
    } else if (type == "amazon-ebs") {
      b["access_key"] = ec2_options.access_key;
      b["secret_key"] = ec2_options.secret_key;
      b["source_ami"] = kSourceAmi;
      b["ssh_username"] = ec2_sshd->User();
      b["ssh_port"] = ec2_sshd->Port();
    } else if (type == "digitalocean") {
      b["client_id"] = do_options.client_id;
      b["api_key"] = do_options.api_key;
      b["ssh_username"] = do_sshd->User();
      b["ssh_port"] = do_sshd->Port();
    }
  }
  for (auto& p : tpl["provisioners"]) {
    if (p.contains("script") && p["script"].is_string()) p["script"] = Absolute(p["script"]);
  }
  for (size_t i = 0; i < tpl["provisioners"].size(); ++i) {
    auto& p = tpl["provisioners"][i];
    for (const auto& b : tpl["builders"]) {
      const std::string name = BuildName(b);
      p["override"][name]["remote_path"] = guest_dir + "/" + name + "-" + std::to_string(i) + ".sh";
    }
  }
  {
    // Made 0600 before anything is written: it holds the guest's password.
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) return Fail(std::string(argv[2]) + ": " + std::strerror(errno));
    std::string text = tpl.dump(2) + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return Fail(std::string(argv[2]) + ": short write");
  }

  std::cout << "PATH=" << std::getenv("PATH") << "\n"
            << "VBOXMANAGE_STANDIN_DIR=" << vbox.Dir() << "\n"
            << "VBOXMANAGE_STANDIN_SSHD=" << std::getenv("VBOXMANAGE_STANDIN_SSHD") << "\n";
  for (const auto& entry : fusion.Environment()) std::cout << entry << "\n";
  std::cout << "VARDEX_VIRTUALBOX_DOWNLOAD_URL=" << downloads.BaseURL() << "\n"
            << "VARDEX_EC2_ENDPOINT=" << ec2.Endpoint() << "\n"
            << "VARDEX_DIGITALOCEAN_BASE_URL=" << digitalocean.BaseURL() << "\n"
            << "SSL_CERT_FILE=" << ca_file << "\n"
            << "ready" << std::endl;

  vtest::AnswerInventory([&] {
    json inv;
    inv["virtualbox"] = {{"machines", vbox.Machines()}, {"calls", vbox.Calls().size()}};
    inv["vmware"] = {{"running", fusion.Running()}, {"calls", fusion.Calls().size()}};
    inv["amazon-ebs"] = json::parse(ec2.InventoryJson());
    json& dig = inv["digitalocean"] = {
        {"alive", json::array()}, {"snapshots", json::array()}, {"requests", digitalocean.Journal().size()}};
    for (const auto& a : digitalocean.Alive()) {
      dig["alive"].push_back(a);
      // "image ID NAME": a snapshot the build made.
      if (a.rfind("image ", 0) == 0) {
        auto sp = a.find(' ', 6);
        dig["snapshots"].push_back({{"id", a.substr(6, sp - 6)}, {"name", a.substr(sp + 1)}});
      }
    }
    return inv.dump();
  });
  digitalocean.Stop();
  do_sshd->Stop();
  ec2.Stop();
  ec2_sshd->Stop();
  return 0;
}
