// The Fusion driver and the address lookups against the stand-in tools:
// a machine's life from disk to power-off, and injected failures.
#include "testing/fusion/fusion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/socket.h"
#include "builder/vmware/driver.h"
#include "builder/vmware/vmx.h"
#include "rfbclient/client.h"
#include "testing/sshd/sshd.h"
#include "testing/util/util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vtest::Eventually;

class FusionStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a machine without Xvnc fails here with a
    // hint instead of in a later wait.
    ASSERT_TRUE(fs::exists("/usr/bin/Xvnc")) << "Xvnc is missing: run scripts/install-deps";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The scripts share a module; importing it must not write into the tree.
    fs::path cache = fs::path(standin_.AppPath()).parent_path() / "__pycache__";
    EXPECT_FALSE(fs::exists(cache)) << "byte code written into the source tree: " << cache;
  }
  std::string WriteVMX(uint16_t vnc_port) {
    std::string vmx = dir_ + "/web.vmx";
    // The test chooses the VNC port and writes it into the VMX, so it knows where to dial without
    // asking the driver.
    vmware::WriteVMX(vmx, {{"displayName", "web"},
                           {"RemoteDisplay.vnc.enabled", "TRUE"},
                           {"RemoteDisplay.vnc.port", std::to_string(vnc_port)},
                           {"RemoteDisplay.vnc.ip", "127.0.0.1"}});
    return vmx;
  }
  vtest::FusionStandIn standin_;
  std::string dir_ = standin_.Dir() + "/out";
  vmware::Fusion5Driver driver_{standin_.AppPath()};
};

TEST_F(FusionStandInTest, MachineLifeFromDiskToPowerOff) {
  ASSERT_EQ(driver_.Verify(), nullptr);
  ASSERT_EQ(driver_.CreateDisk(dir_ + "/disk.vmdk", "40000M"), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/disk.vmdk").c_str(), &st), 0);
  // 40000M is 40000 * 2^20 = 41943040000 bytes; the ll suffix matters because that does not fit in
  // 32 bits.
  EXPECT_EQ(st.st_size, 40000ll << 20);
  // st_blocks counts units of 512 bytes, so this checks that less than 1 MiB is really allocated
  // behind the large nominal size.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "sparse";

  auto [password, perr] = vtest::SshdUserPassword();
  ASSERT_EQ(perr, nullptr) << perr->Error() << " (run scripts/install-deps as root)";
  uint16_t ssh_port = vtest::PortForLater();
  // Set before the machine starts, so the port is in place whenever the guest boots.
  standin_.SetGuestSSHPort(ssh_port);
  uint16_t vnc_port = vtest::PortForLater();
  std::string vmx = WriteVMX(vnc_port);
  ASSERT_EQ(driver_.Start(vmx), nullptr);
  auto [running, rerr] = driver_.IsRunning(fs::relative(vmx).string());
  EXPECT_EQ(rerr, nullptr);
  EXPECT_TRUE(running) << "a relative path matches the absolute listing";

  // The generated MAC address has a lease; the host address skips inet6.
  auto data = vmware::ParseVMX([&] {
    // The file is read again after Start because WriteVMX gave it no MAC address;
    // ethernet0.generatedAddress has to have been added since.
    std::ifstream in(vmx);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_FALSE(data["ethernet0.generatedAddress"].empty());
  auto [guest, gerr] = vmware::DHCPLeaseGuestLookup("vmnet8", data["ethernet0.generatedAddress"]).GuestIP();
  EXPECT_EQ(guest, "127.0.0.1") << vardex::ErrorText(gerr);
  auto [host, herr] = vmware::IfconfigIPFinder("vmnet8").HostIP();
  EXPECT_EQ(host, "127.0.0.1") << vardex::ErrorText(herr);

  // Typing a line boots the guest: its sshd answers.
  {
    auto [sock, derr] = base::Socket::Dial("127.0.0.1", vnc_port, 5000ms);
    ASSERT_EQ(derr, nullptr) << derr->Error();
    rfbclient::ClientConfig config;
    config.Exclusive = true;
    auto [conn, cerr] = rfbclient::Client(std::move(sock), config);
    ASSERT_EQ(cerr, nullptr) << cerr->Error();
    // Each key goes out as a press and then a release, so two keys give the four events compared
    // below, in this order.
    for (uint32_t key : {uint32_t('x'), uint32_t(0xFF0D)}) {
      conn->KeyEvent(key, true);
      conn->KeyEvent(key, false);
    }
    conn->Close();
  }
  // Booting takes time, so the dial is repeated for up to 20 s, with each attempt limited to 1 s.
  EXPECT_TRUE(Eventually([&] { return !base::Socket::Dial("127.0.0.1", ssh_port, 1000ms).err; }, 20s));
  EXPECT_EQ(standin_.KeyEvents(),
            (std::vector<std::pair<uint32_t, bool>>{{'x', true}, {'x', false}, {0xFF0D, true}, {0xFF0D, false}}));

  // The halt marker powers the machine off; list no longer shows it.
  std::ofstream(standin_.HaltMarker()) << "";
  EXPECT_TRUE(Eventually([&] { return !driver_.IsRunning(vmx).value; }, 20s));
  // The guest's sshd is polled separately from the machine list, since its port may close a little
  // later.
  EXPECT_TRUE(Eventually([&] { return !!base::Socket::Dial("127.0.0.1", ssh_port, 1000ms).err; }, 10s));
  // StopAll returns true when it had to power something off, so false shows that the marker alone
  // ended the machine.
  EXPECT_FALSE(standin_.StopAll());
}

TEST_F(FusionStandInTest, HardStopAndInjectedFailures) {
  std::string vmx = WriteVMX(vtest::PortForLater());
  ASSERT_EQ(driver_.Start(vmx), nullptr);
  EXPECT_NE(driver_.Start(vmx), nullptr) << "already running";
  ASSERT_EQ(driver_.Stop(vmx), nullptr);
  EXPECT_TRUE(standin_.Running().empty());
  // Stopping a machine that is already off makes vmrun fail, and the driver passes its exit status
  // on as the error text.
  EXPECT_EQ(vardex::ErrorText(driver_.Stop(vmx)), "exit status 1");

  // This names only the start subcommand, so vmrun's listing still works and IsRunning below
  // succeeds while Start fails.
  standin_.FailOn("vmrun start");
  standin_.FailOn("vmware-vdiskmanager");
  standin_.FailOn("ifconfig");
  EXPECT_EQ(vardex::ErrorText(driver_.Start(vmx)), "exit status 1");
  EXPECT_EQ(vardex::ErrorText(driver_.CreateDisk(dir_ + "/d.vmdk", "1M")), "exit status 1");
  EXPECT_EQ(vardex::ErrorText(vmware::IfconfigIPFinder("vmnet8").HostIP().err), "exit status 1");
  EXPECT_TRUE(driver_.IsRunning(vmx).err == nullptr);
  auto calls = standin_.Calls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call is the Start at the top of this test, with the tool's name ahead of
  // its arguments.
  EXPECT_EQ(calls.front(), (std::vector<std::string>{"vmrun", "-T", "fusion", "start", vmx, "gui"}));
}

// The tools name the system interpreter: whatever python3 the user's PATH
// has first (a version manager's shim, say) is not what runs them.
TEST_F(FusionStandInTest, ToolsIgnorePython3OnPath) {
  // The shadow must stay in scope for the whole test, so that every tool call below runs under it.
  vtest::ShadowedPython3 shadow;
  EXPECT_EQ(driver_.Verify(), nullptr);
  EXPECT_EQ(driver_.CreateDisk(dir_ + "/d.vmdk", "1M"), nullptr);
  EXPECT_FALSE(driver_.IsRunning(dir_ + "/none.vmx").value);
  auto [ip, err] = vmware::IfconfigIPFinder("vmnet8").HostIP();
  EXPECT_EQ(err, nullptr) << vardex::ErrorText(err);
  EXPECT_EQ(ip, "127.0.0.1");
}

}  // namespace
