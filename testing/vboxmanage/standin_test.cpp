// The stand-in VBoxManage keeps the machine's state the way the builder
// and the box packager rely on.
#include "testing/vboxmanage/standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/socket.h"

namespace {

base::RunResult VBox(const std::vector<std::string>& args) {
  base::ProcessSpec launch;
  launch.path = "VBoxManage";
  launch.args = args;
  auto [result, err] = base::Run(launch);
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  return result;
}

// Follows one machine through its life. The steps share state and their order matters: the export
// and the final delete both rely on the power-off before them.
TEST(VBoxStandInTest, MachineLifeWithSshdPowerOffMarkerExportAndDelete) {
  vtest::VBoxStandIn standin;
  // Port 0 makes the system pick a free port. The number is read before the probe closes, and the
  // close frees the port for the machine's sshd.
  auto [probe, lerr] = base::Socket::Listen("127.0.0.1", 0);
  ASSERT_EQ(lerr, nullptr);
  uint16_t port = probe.LocalPort();
  probe.Close();
  std::string disk = standin.Dir() + "/m.vdi";
  std::string iso = standin.Dir() + "/x.iso";
  std::ofstream(iso) << "iso";
  EXPECT_EQ(VBox({"createvm", "--name", "m", "--ostype", "Other", "--register"}).exit_status, 0);
  // The same name a second time must be refused, so a name stands for one registered machine.
  EXPECT_EQ(VBox({"createvm", "--name", "m", "--ostype", "Other", "--register"}).exit_status, 1);
  EXPECT_EQ(VBox({"createhd", "--filename", disk, "--size", "10", "--format", "VDI"}).exit_status, 0);
  EXPECT_TRUE(std::filesystem::exists(disk));
  EXPECT_EQ(VBox({"storageattach", "m", "--storagectl", "IDE Controller", "--port", "0", "--device", "0", "--type",
                  "hdd", "--medium", disk})
                .exit_status,
            0);
  // The forwarding rule reads name, protocol, host address, host port, guest address (left empty)
  // and guest port, so the chosen loopback port leads to the guest's port 22.
  EXPECT_EQ(VBox({"modifyvm", "m", "--natpf1", "vardexssh,tcp,127.0.0.1," + std::to_string(port) + ",,22"}).exit_status,
            0);
  ASSERT_EQ(VBox({"startvm", "m", "--type", "gui"}).exit_status, 0);
  EXPECT_NE(VBox({"showvminfo", "m", "--machinereadable"}).out.find("VMState=\"running\""), std::string::npos);
  // There is no retry, so sshd has to be listening by the time startvm returns.
  auto [conn, derr] = base::Socket::Dial("127.0.0.1", port);
  EXPECT_EQ(derr, nullptr) << "the guest's sshd does not listen";
  conn.Close();
  EXPECT_EQ(VBox({"unregistervm", "m", "--delete"}).exit_status, 1) << "a running machine is locked";

  // Creating the marker file stands for the guest halting itself. The showvminfo call must come
  // next: only after it does the test expect the machine to be off, the marker used up and sshd
  // gone.
  std::ofstream(standin.HaltMarker()) << "";
  EXPECT_NE(VBox({"showvminfo", "m", "--machinereadable"}).out.find("VMState=\"poweroff\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(standin.HaltMarker()));
  EXPECT_NE(base::Socket::Dial("127.0.0.1", port).err, nullptr) << "sshd still listens after the power-off";
  // The machine is already off, so a second power-off is an error.
  EXPECT_EQ(VBox({"controlvm", "m", "poweroff"}).exit_status, 1);

  std::string ovf = standin.Dir() + "/out/vardex.ovf";
  std::filesystem::create_directories(standin.Dir() + "/out");
  ASSERT_EQ(VBox({"export", "m", "--output", ovf}).exit_status, 0);
  std::ifstream in(ovf);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the start of the address is compared, which leaves the remaining digits free to differ
  // between machines.
  EXPECT_NE(text.find("<Adapter slot=\"0\" enabled=\"true\" MACAddress=\"080027"), std::string::npos) << text;
  // The exported disk takes its name from the OVF file: vardex.ovf gives vardex-disk1.vmdk.
  EXPECT_TRUE(std::filesystem::exists(standin.Dir() + "/out/vardex-disk1.vmdk"));

  // The same command failed while the machine ran. Now it succeeds and also removes the attached
  // disk file.
  EXPECT_EQ(VBox({"unregistervm", "m", "--delete"}).exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(disk));
  EXPECT_TRUE(standin.Machines().empty());
  EXPECT_EQ(standin.Subcommands().front(), "createvm");
}

TEST(VBoxStandInTest, InjectedFailuresAndVersion) {
  vtest::VBoxStandIn standin;
  EXPECT_EQ(VBox({"--version"}).out, "4.2.16r86992\n");
  standin.SetVersion("4.2.1r1");
  EXPECT_EQ(VBox({"--version"}).out, "4.2.1r1\n");
  // The rule names a subcommand and a word, so modifyvm with --cpus still passes and only the call
  // with --memory fails.
  standin.FailOn("modifyvm --memory");
  EXPECT_EQ(VBox({"createvm", "--name", "m"}).exit_status, 0);
  EXPECT_EQ(VBox({"modifyvm", "m", "--cpus", "1"}).exit_status, 0);
  auto failed = VBox({"modifyvm", "m", "--memory", "512"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.err, "VBoxManage: error: injected failure of modifyvm\n");
  // A call that was made to fail is still recorded, with its arguments but without the program
  // name.
  EXPECT_EQ(standin.Calls().back(), (std::vector<std::string>{"modifyvm", "m", "--memory", "512"}));
}

// The stand-in names the system interpreter, so a slow or foreign python3
// first on the user's PATH neither runs it nor slows every call.
TEST(VBoxStandInTest, IgnoresPython3OnPath) {
  vtest::VBoxStandIn standin;
  // Lives until the end of the test, so the shadowing interpreter is in place for the call below.
  vtest::ShadowedPython3 shadow;
  auto version = VBox({"--version"});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_EQ(version.out, "4.2.16r86992\n");
}

}  // namespace
