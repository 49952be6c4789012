// Configuration checks, the VMX format, the address lookups and the key
// events of the boot command.
#include "builder/vmware/builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "builder/common/download.h"
#include "builder/common/step_bag.h"
#include "builder/vmware/steps.h"
#include "builder/vmware/vmx.h"
#include "testing/util/recording_ui.h"
#include "testing/turns/turns.h"
#include "testing/util/util.h"
#include "text/hex.h"
#include "text/url.h"

namespace vmware {
namespace {

namespace fs = std::filesystem;

using vtest::ReadFile;

// Exercises the builder from Prepare down to single steps without a real VMware installation. The
// Prepare tests change a valid base template and compare the full list of problems or the
// resulting config. The step tests fill a state bag by hand with what earlier steps would have
// left there, run one or two steps, and then look at the bag, the UI lines, the log and the calls
// that this fake driver recorded. The remaining tests feed text to the parsers and lookups and
// compare the results. Later in the file, a fake cache and a fake communicator serve the download
// and shutdown steps.
class FakeDriver : public Driver {
 public:
  vardex::Error verify;
  bool running = false;
  std::vector<std::string> calls;
  vardex::Error CreateDisk(const std::string& out, const std::string& size) override {
    calls.push_back("disk " + out + " " + size);
    return nullptr;
  }
  // Answers from the flag that Start and Stop flip, or that a test sets directly. The query is
  // recorded too, so a test can tell that it came before a stop.
  vardex::Result<bool> IsRunning(const std::string&) override {
    calls.push_back("running");
    return {running, nullptr};
  }
  vardex::Error Start(const std::string& vmx) override {
    calls.push_back("start " + vmx);
    running = true;
    return nullptr;
  }
  vardex::Error Stop(const std::string& vmx) override {
    calls.push_back("stop " + vmx);
    running = false;
    return nullptr;
  }
  // Leaves no entry in calls; a test sets the verify member to make the driver fail its check.
  vardex::Error Verify() override { return verify; }
};

using RecordingUi = vtest::RecordingUi;

using vtest::Problems;

class VMwarePrepareTest : public ::testing::Test {
 protected:
  std::shared_ptr<Builder> NewBuilder() {
    // Each builder gets the fixture's own driver, so a change to driver_ made before Prepare is
    // seen by it. The lambda holds this, so a builder must not outlive the fixture.
    return std::make_shared<Builder>([this] { return driver_; });
  }
  vardex::Value Base() {
    // A template that passes as it stands. The output directory is named but not created, because
    // Prepare refuses one that exists. The checksum is in capitals so that its lowering can be
    // seen.
    return {{"iso_url", iso_}, {"iso_md5", "ABCDEF0123"}, {"ssh_username", "root"}, {"output_directory", dir_ / "out"}};
  }
  // Must stay declared before iso_, whose initializer writes a file into this directory; members
  // are initialised in the order of declaration.
  vtest::TempDir dir_;
  std::string iso_ = dir_.File("x.iso", "iso");
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
};

// A peer's second connection: its Prepare waits for the Run, its Cancel
// does not. The run is held at the cache; then the ISO's checksum fails.
TEST_F(VMwarePrepareTest, PrepareFromASecondCallerWaitsForTheRun) {
  vtest::Gate gate;
  vtest::ExpectPrepareWaitsForRun(NewBuilder(), {Base()}, gate, dir_.path());
}

TEST_F(VMwarePrepareTest, MinimalEntryTakesTheDefaults) {
  auto b = NewBuilder();
  vardex::Value raw = Base();
  // An explicit zero must be treated like a missing setting, so these two still end up as 40000
  // and 22.
  raw["disk_size"] = 0.0;
  raw["ssh_port"] = 0.0;
  // Prepare takes several raw values and decodes them into one config: the debug flag arrives in
  // the second one.
  ASSERT_EQ(b->Prepare({raw, {{"vardex_debug", true}}}), nullptr);
  const config& c = b->Config();
  EXPECT_EQ(c.DiskName, "disk");
  EXPECT_EQ(c.DiskSize, 40000u);
  EXPECT_EQ(c.GuestOSType, "other");
  EXPECT_EQ(c.VMName, "vardex");
  EXPECT_EQ(c.HTTPPortMin, 8000u);
  EXPECT_EQ(c.HTTPPortMax, 9000u);
  EXPECT_EQ(c.VNCPortMin, 5900u);
  EXPECT_EQ(c.VNCPortMax, 6000u);
  EXPECT_EQ(c.SSHPort, 22u);
  EXPECT_EQ(c.ISOMD5, "abcdef0123");
  // A plain path is turned into a file URL, so later code has a URL to work with in either case.
  EXPECT_EQ(c.ISOUrl, "file://" + iso_);
  // Nanoseconds: "5m" is 300 seconds and "20m" is 1200 seconds.
  EXPECT_EQ(c.ShutdownTimeout.Nanoseconds, 300'000'000'000);
  EXPECT_EQ(c.SSHWaitTimeout.Nanoseconds, 1'200'000'000'000);
  // No default exists for the boot wait, so leaving it out means no wait.
  EXPECT_EQ(c.BootWait.Nanoseconds, 0);
  EXPECT_TRUE(c.VardexDebug);
  EXPECT_FALSE(c.HasVMXData);
}

TEST_F(VMwarePrepareTest, ProblemsAreCollectedInOrder) {
  fs::create_directories(dir_ / "exists");
  struct Case {
    const char* name;
    vardex::Value change;
    std::vector<std::string> want;
  };
  // Each case changes Base() and lists the problems in the order Prepare reports them. Several
  // faults in one template must show up together: the port case breaks two rules, once with equal
  // bounds (9000 and 9000) and once with reversed ones (7000 and 6000).
  const std::vector<Case> cases = {
      {"missing required",
       {{"iso_md5", ""}, {"iso_url", ""}, {"ssh_username", ""}},
       {"Due to large file sizes, an iso_md5 is required", "An iso_url must be specified.",
        "An ssh_username must be specified."}},
      {"port bounds",
       {{"http_port_min", 9000.0}, {"http_port_max", 9000.0}, {"vnc_port_min", 7000.0}, {"vnc_port_max", 6000.0}},
       {"http_port_min must be less than http_port_max", "vnc_port_min must be less than vnc_port_max"}},
      {"ftp", {{"iso_url", "FTP://host/x.iso"}}, {"Unsupported URL scheme in iso_url: ftp"}},
      {"bad file",
       {{"iso_url", "FILE:///nonexistent/x.iso"}},
       {"iso_url points to bad file: stat /nonexistent/x.iso: No such file or directory"}},
      {"output exists",
       {{"output_directory", dir_ / "exists"}},
       {"Output directory already exists. It must not exist."}},
      {"durations",
       {{"boot_wait", "later"}, {"shutdown_timeout", "soon"}, {"ssh_wait_timeout", "-"}},
       {"Failed parsing boot_wait: time: invalid duration \"later\"",
        "Failed parsing shutdown_timeout: time: invalid duration \"soon\"",
        "Failed parsing ssh_wait_timeout: time: invalid duration \"-\""}},
      {"names leave the directory",
       {{"vm_name", "../web"}, {"vmdk_name", ".."}},
       {"vm_name must be a plain file name (no path separator, not . or ..)",
        "vmdk_name must be a plain file name (no path separator, not . or ..)"}},
      // Each would end its VMX line and add keys of its own.
      {"values that would add VMX keys",
       {{"vm_name", "web\"\nRemoteDisplay.vnc.ip = \"0.0.0.0"},
        {"vmdk_name", "disk\r"},
        {"guest_os_type", "linux\"\nx = \"y"},
        {"vmx_data", {{"memsize", "1024\nRemoteDisplay.vnc.ip = \"0.0.0.0\""}, {"ok.key", "with 'quotes' = fine"}}}},
       {"vm_name must not contain a double quote or control character",
        "vmdk_name must not contain a double quote or control character",
        "guest_os_type must not contain a double quote or control character",
        "vmx_data value of \"memsize\" must not contain a double quote or control character"}},
      {"vmx_data keys", {{"vmx_data", {{"a\nb", "1"}, {"q\"", "2"}}}},
       {"vmx_data key \"a\\nb\" must not contain a double quote or control character",
        "vmx_data key \"q\\\"\" must not contain a double quote or control character"}},
  };
  for (const auto& c : cases) {
    vardex::Value raw = Base();
    for (auto& [k, v] : c.change.items()) raw[k] = v;
    // A new builder for each case keeps one case's config out of the next. Comparing whole lists
    // means that an extra, missing or reordered problem fails the test.
    EXPECT_EQ(Problems(NewBuilder()->Prepare({raw})), c.want) << c.name;
  }
}

// The ISO's path of a file URL goes into the VMX file as it is.
TEST_F(VMwarePrepareTest, AnISOPathThatWouldAddVMXKeysIsRefused) {
  // Written as a path a control character is no URL; escaped it is.
  std::string quoted = dir_.File("x\".iso", "iso");
  std::string with_line = dir_.File("x\nfloppy0.present = \"TRUE.iso", "iso");
  // The quoted name is tried both as a plain path and as a URL, the name with a line break just as
  // a URL. The check must look at the decoded path, since escaping hides both characters in the
  // URL text.
  for (const std::string& url : {quoted, text::FileUrl(quoted), text::FileUrl(with_line)}) {
    vardex::Value raw = Base();
    raw["iso_url"] = url;
    EXPECT_EQ(Problems(NewBuilder()->Prepare({raw})),
              std::vector<std::string>{"iso_url must not name a path containing a double quote or control character"})
        << url;
  }
  vardex::Value raw = Base();
  // Spaces and single quotes are harmless inside a double-quoted VMX value, so a name with them
  // must still pass.
  raw["iso_url"] = dir_.File("plain 'name'.iso", "iso");
  EXPECT_EQ(NewBuilder()->Prepare({raw}), nullptr);
}

TEST_F(VMwarePrepareTest, UrlsAreRewrittenOnlyWhenEverythingBeforeWasFine) {
  auto b = NewBuilder();
  vardex::Value raw = Base();
  raw["iso_url"] = "HTTP://example.com/x.iso";
  ASSERT_EQ(b->Prepare({raw}), nullptr);
  // Just the scheme is lowered here; host and path stay as given.
  EXPECT_EQ(b->Config().ISOUrl, "http://example.com/x.iso");

  auto kept = NewBuilder();
  // The missing checksum is a problem found before the URL is handled, so the URL keeps its
  // capitals although Prepare has read it.
  raw["iso_md5"] = "";
  EXPECT_NE(kept->Prepare({raw}), nullptr);
  EXPECT_EQ(kept->Config().ISOUrl, "HTTP://example.com/x.iso");
}

TEST_F(VMwarePrepareTest, DriverProblemsAndVerifyOrder) {
  // The driver itself is made without trouble here; a failing Verify is reported under the same
  // "Failed creating" prefix.
  driver_->verify = vardex::MakeError("Fusion application not found at path: /nowhere");
  EXPECT_EQ(Problems(NewBuilder()->Prepare({Base()})),
            std::vector<std::string>{"Failed creating VMware driver: Fusion application not found at path: /nowhere"});

  vtest::TempDir app;
  Fusion5Driver fusion(app / "Fusion.app");
  // Verify stops at the first thing it misses, so the test adds the pieces one at a time: the
  // bundle, vmrun, then the disk manager. Empty files are enough to satisfy it. In the expected
  // text, / binds tighter than +, so the path is joined before it is appended.
  EXPECT_EQ(vardex::ErrorText(fusion.Verify()), "Fusion application not found at path: " + app / "Fusion.app");
  fs::create_directories(app / "Fusion.app/Contents/Library");
  EXPECT_EQ(vardex::ErrorText(fusion.Verify()),
            "Critical application 'vmrun' not found at path: " + app / "Fusion.app/Contents/Library/vmrun");
  app.File("Fusion.app/Contents/Library/vmrun", "");
  EXPECT_EQ(vardex::ErrorText(fusion.Verify()), "Critical application vdisk manager not found at path: " +
                                                    app / "Fusion.app/Contents/Library/vmware-vdiskmanager");
  app.File("Fusion.app/Contents/Library/vmware-vdiskmanager", "");
  EXPECT_EQ(fusion.Verify(), nullptr);
}

TEST_F(VMwarePrepareTest, VMXDataPresenceAndDurationFieldsByName) {
  auto b = NewBuilder();
  vardex::Value raw = Base();
  // An empty object still counts as given, which the map alone could not show.
  raw["vmx_data"] = vardex::Value::object();
  // Setting names match whatever their case, so this reaches the Duration member directly. The 5
  // must not survive: parsing the default "20m" replaces it.
  raw["SSHWAITTIMEOUT"] = 5.0;
  ASSERT_EQ(b->Prepare({raw}), nullptr);
  EXPECT_TRUE(b->Config().HasVMXData);
  EXPECT_EQ(b->Config().SSHWaitTimeout.Nanoseconds, 1'200'000'000'000);  // always overwritten
}

TEST(VMwareArtifactTest, FilesInLexicalOrderAndDestroy) {
  vtest::TempDir dir;
  fs::create_directories(dir / "out/logs");
  dir.File("out/disk.vmdk", "d");
  dir.File("out/logs/a.log", "l");
  auto [files, err] = common::ListFiles(dir / "out");
  ASSERT_EQ(err, nullptr);
  // The listing goes into subdirectories but names files alone: "out/logs" itself does not appear.
  EXPECT_EQ(files, (std::vector<std::string>{dir / "out/disk.vmdk", dir / "out/logs/a.log"}));
  Artifact artifact(dir / "out", files);
  EXPECT_EQ(artifact.BuilderId(), "lanternix.vmware");
  EXPECT_EQ(artifact.Id(), "VM");
  EXPECT_EQ(artifact.String(), "VM files in directory: " + dir / "out");
  EXPECT_EQ(artifact.Destroy(), nullptr);
  // Destroy takes the directory with its contents, not just the files the artifact lists.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(VMwareBuilderTest, CancelBeforeRunDoesNothing) {
  vtest::LogCapture log;
  Builder b([] { return std::make_shared<FakeDriver>(); });
  b.Cancel();
  // With no run under way there is no runner to cancel, so its message must not be logged.
  EXPECT_FALSE(log.Has("Cancelling the step runner..."));
}

TEST(VMXTest, ParseAndEncode) {
  // A value runs to the last quote of its line, so a keeps the quote inside x"y. The line without
  // an equals sign and the unquoted c are skipped. Two lines name b, and the later one stands.
  VMXData data = ParseVMX("a = \"x\"y\"\nnot a line\nb=\"1\"  \r\nc = 2\n\nb = \"2\"\n");
  EXPECT_EQ(data, (VMXData{{"a", "x\"y"}, {"b", "2"}}));
  // Nothing is escaped on the way out: the inner quote is written as it is. That is why Prepare
  // has to refuse quotes and line breaks in values before they get here.
  EXPECT_EQ(EncodeVMX(data), "a = \"x\"y\"\nb = \"2\"\n");
  EXPECT_EQ(EncodeVMX({}), "");
}

// Runs steps without a builder. The config therefore never went through Prepare, and the fixture
// has to set the names and ports that defaults would otherwise have filled in.
class VMwareStepTest : public ::testing::Test {
 protected:
  VMwareStepTest() {
    cfg_->VMName = "web";
    cfg_->DiskName = "disk";
    cfg_->GuestOSType = "other";
    cfg_->OutputDir = dir_.path();
    cfg_->VNCPortMin = 5900;
    cfg_->VNCPortMax = 6000;
    cfg_->SSHPort = 22;
    bag_->Put(kConfig, cfg_);
    // Stored under the interface type, while the fixture keeps a pointer to the same recording
    // object to read back what a step did. The driver is handled the same way.
    bag_->Put(kUi, std::shared_ptr<vardex::Ui>(ui_));
    bag_->Put(kDriver, std::shared_ptr<Driver>(driver_));
    // Takes the place of the download step, which leaves the ISO's path under this key.
    bag_->Put(kISOPath, std::string("/isos/x.iso"));
  }
  std::string StoredError() { return vardex::ErrorText(common::StoredError(bag_)); }
  std::vector<std::string> FileLines(const std::string& path) {
    // The line break at the end of the file yields no extra empty line, so the size of the result
    // is the number of VMX entries.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  vtest::TempDir dir_;
  std::shared_ptr<config> cfg_ = std::make_shared<config>();
  std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  stagerun::Bag bag_ = std::make_shared<stagerun::StateBag>();
};

TEST_F(VMwareStepTest, VMXFileFromTheTemplateThenVNCOnLoopback) {
  stepCreateVMX create;
  ASSERT_EQ(create.Run(bag_), stagerun::StepContinue) << StoredError();
  std::string path = BagValue(bag_, kVMXPath);
  EXPECT_EQ(path, dir_ / "web.vmx");
  auto lines = FileLines(path);
  // One line for each entry of the built-in template. Adding or removing a template key changes
  // this count and the two derived from it, 73 and 75.
  ASSERT_EQ(lines.size(), 72u);
  EXPECT_EQ(lines.front(), ".encoding = \"UTF-8\"");
  EXPECT_EQ(lines.back(), "vmotion.checkpointFBSize = \"65536000\"");
  // A fixed order makes the file the same from one run to the next for the same settings.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  VMXData vmx = ParseVMX(ReadFile(path));
  EXPECT_EQ(vmx["displayName"], "web");
  EXPECT_EQ(vmx["ide1:0.fileName"], "/isos/x.iso");
  EXPECT_EQ(vmx["scsi0:0.fileName"], "disk.vmdk");
  EXPECT_EQ(vmx["nvram"], "web.nvram");
  EXPECT_EQ(vmx["checkpoint.vmState"], "");

  // Runs second because it reads the file at kVMXPath, which the create step has just written, and
  // writes it back with its own keys added.
  stepConfigureVNC vnc;
  ASSERT_EQ(vnc.Run(bag_), stagerun::StepContinue) << StoredError();
  unsigned port = BagValue(bag_, kVNCPort);
  EXPECT_GE(port, 5900u);
  // The upper bound is not expected as a result: 6000 itself would fail.
  EXPECT_LT(port, 6000u);
  vmx = ParseVMX(ReadFile(path));
  // Read again from disk, so this counts what the step wrote: the 72 template entries plus the
  // three RemoteDisplay.vnc keys checked below.
  EXPECT_EQ(vmx.size(), 75u);
  EXPECT_EQ(vmx["RemoteDisplay.vnc.enabled"], "TRUE");
  EXPECT_EQ(vmx["RemoteDisplay.vnc.port"], std::to_string(port));
  // Bound to loopback, the VNC display cannot be reached from other hosts.
  EXPECT_EQ(vmx["RemoteDisplay.vnc.ip"], "127.0.0.1");
  EXPECT_TRUE(ui_->Lines().size() == 1) << "only the VMX line is shown";
}

TEST_F(VMwareStepTest, CustomVMXDataOverridesAndAdds) {
  vtest::LogCapture log;
  // Prepare would set this flag; the step test bypasses it, so the flag has to go along with the
  // map.
  cfg_->HasVMXData = true;
  cfg_->VMXData = {{"memsize", "2048"}, {"zz.extra", "1"}};
  stepCreateVMX create;
  ASSERT_EQ(create.Run(bag_), stagerun::StepContinue);
  auto lines = FileLines(dir_ / "web.vmx");
  // memsize is already in the template and is replaced, while zz.extra is new: 72 + 1 = 73.
  EXPECT_EQ(lines.size(), 73u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "memsize = \"2048\""), lines.end());
  EXPECT_EQ(lines.back(), "zz.extra = \"1\"");
  EXPECT_TRUE(log.Has("Setting custom VMX data..."));
  EXPECT_TRUE(log.Has("Setting VMX: 'memsize' = '2048'"));
}

TEST_F(VMwareStepTest, VMXFailuresAreStoredAndShown) {
  // A path with no file behind it makes the VNC step fail while reading, before it has anything to
  // write.
  bag_->Put(kVMXPath, dir_ / "missing.vmx");
  stepConfigureVNC vnc;
  EXPECT_EQ(vnc.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "Error reading VMX data: open " + dir_ / "missing.vmx" + ": No such file or directory");
  // The create step does not make the output directory, so a missing one has to end in an error
  // rather than a new directory.
  cfg_->OutputDir = dir_ / "nowhere";
  stepCreateVMX create;
  EXPECT_EQ(create.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "Error creating VMX file: open " + dir_ / "nowhere/web.vmx" + ": No such file or directory");
  // The text kept in the bag and the text shown to the user must be the same.
  EXPECT_EQ(ui_->Lines().back(), "error: " + StoredError());
}

TEST_F(VMwareStepTest, RunCleanupWaitsTheGraceThenStopsARunningMachine) {
  bag_->Put(kVMXPath, std::string("web.vmx"));
  stepRun run;
  // Shortened to keep the test quick. The check below asks for 200 ms, not the full 300, which
  // leaves room for a somewhat shorter wait.
  run.CleanupGrace = std::chrono::milliseconds(300);
  ASSERT_EQ(run.Run(bag_), stagerun::StepContinue);
  auto start = std::chrono::steady_clock::now();
  run.Cleanup(bag_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // After the wait, Cleanup asks whether the machine still runs and stops it because the fake says
  // yes.
  EXPECT_EQ(driver_->calls, (std::vector<std::string>{"start web.vmx", "running", "stop web.vmx"}));
  auto lines = ui_->Lines();
  // The length of the wait, in the middle of the line, is left unchecked.
  EXPECT_TRUE(lines[1].starts_with("say: Waiting ") && lines[1].ends_with(" to give VMware time to clean up..."))
      << lines[1];
  EXPECT_EQ(lines.back(), "say: Stopping virtual machine...");

  // A step that never started a machine must neither query nor stop one, so the call count stays
  // at three.
  stepRun never;
  never.Cleanup(bag_);
  EXPECT_EQ(driver_->calls.size(), 3u);
}

TEST_F(VMwareStepTest, BootWaitEndsSoonAfterACancel) {
  // 600 seconds, shown as 10m0s. The int64_t makes the product 64 bits wide; as plain 32-bit ints
  // it would overflow.
  cfg_->BootWait = confbind::Duration(int64_t(600) * 1'000'000'000);
  bag_->Put(kVMXPath, std::string("web.vmx"));
  // The lambda copies the shared pointer, so the bag lives as long as the thread needs it.
  std::thread cancel([bag = bag_] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bag->Put(kCancelled, true);
  });
  stepRun run;
  run.CleanupGrace = std::chrono::milliseconds(0);
  auto start = std::chrono::steady_clock::now();
  // A cancel cuts the boot wait short but does not make this step halt.
  EXPECT_EQ(run.Run(bag_), stagerun::StepContinue);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Must be reached on each path, as destroying a thread that was not joined ends the process. The
  // checks since its start therefore use EXPECT, which does not return early as ASSERT does.
  cancel.join();
  EXPECT_EQ(ui_->Lines()[1], "say: Waiting 10m0s for boot...");
  run.Cleanup(bag_);
}

TEST(LeaseTest, NewestLeaseOfTheMACWins) {
  // The first three leases share a MAC: one ends in 2030 and two end at the same moment in 2031.
  // The fourth belongs to another machine and ends later still, so the end time must be compared
  // within one MAC. The last has no date at all.
  const std::string leases =
      "lease 10.0.0.5 {\n  ends 3 2030/01/02 10:00:00;\n  hardware ethernet 00:0c:29:aa:bb:cc;\n}\n"
      "lease 10.0.0.9 {\n  ends 4 2031/01/02 10:00:00;\n  hardware ethernet 00:0c:29:aa:bb:cc;\n}\n"
      "lease 10.0.0.7 {\n  ends 4 2031/01/02 10:00:00;\n  hardware ethernet 00:0c:29:aa:bb:cc;\n}\n"
      "lease 10.0.0.8 {\n  ends 5 2040/01/02 10:00:00;\n  hardware ethernet 00:0c:29:00:00:01;\n}\n"
      "lease 10.0.0.6 {\n  ends 5 never;\n  hardware ethernet 00:0c:29:00:00:02;\n}\n";
  struct Case {
    const char* mac;
    const char* want;
  };
  // On equal end times the lease listed first is kept, hence .9 and not .7. The MAC is compared
  // with its case, so the capital spelling finds nothing. A lease ending "never" is not taken, and
  // an unknown MAC gives an empty string.
  for (const Case& c :
       {Case{"00:0c:29:aa:bb:cc", "10.0.0.9"}, Case{"00:0C:29:AA:BB:CC", ""}, Case{"00:0c:29:00:00:01", "10.0.0.8"},
        Case{"00:0c:29:00:00:02", ""}, Case{"00:0c:29:ff:ff:ff", ""}}) {
    EXPECT_EQ(BestLease(leases, c.mac), c.want) << c.mac;
  }
}

TEST(LeaseTest, LookupReadsTheDeviceFileInTheLeaseDirectory) {
  vtest::TempDir dir;
  ::setenv("VARDEX_FUSION_LEASE_DIR", dir.path().c_str(), 1);
  // The device name picks the file: vmnet8 leads to vmnet-dhcpd-vmnet8.leases in the directory
  // named by the environment variable.
  DHCPLeaseGuestLookup lookup("vmnet8", "00:0c:29:aa:bb:cc");
  auto [none, err] = lookup.GuestIP();
  EXPECT_EQ(vardex::ErrorText(err), "open " + dir / "vmnet-dhcpd-vmnet8.leases" + ": No such file or directory");
  dir.File("vmnet-dhcpd-vmnet8.leases",
           "lease 127.0.0.1 {\n  ends 1 2099/12/31 23:59:59;\n  hardware ethernet 00:0c:29:aa:bb:cc;\n}\n");
  // The same lookup object succeeds once the file exists, so it reads the file at each call. A
  // caller can keep asking until the guest has its lease. Here ok holds the error, null on
  // success.
  auto [ip, ok] = lookup.GuestIP();
  EXPECT_EQ(ok, nullptr);
  EXPECT_EQ(ip, "127.0.0.1");
  ::unsetenv("VARDEX_FUSION_LEASE_DIR");
}

TEST(FusionToolTest, FailuresNameTheExitStatusOrTheSignal) {
  vtest::TempDir dir{"fusion-tool"};
  struct Case {
    const char* body;
    const char* error;  // empty: success
  } cases[] = {
      {"echo fine", ""},
      {"echo bad >&2; exit 3", "exit status 3"},
      {"kill -INT $$", "vmrun was killed by signal 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case overwrites the same script. Its name matters, because the signal message quotes
    // the tool's name.
    std::string tool = dir.Program("vmrun", std::string("#!/bin/sh\n") + c.body + "\n");
    EXPECT_EQ(vardex::ErrorText(RunLogged(tool, {"list"}).err), c.error);
  }
}

TEST(IfconfigTest, FirstIPv4Address) {
  struct Case {
    const char* output;
    const char* want;  // empty: not found
  };
  // An inet6 line must not be taken for an inet one, and of two IPv4 addresses the first is
  // returned.
  const Case cases[] = {
      {"vmnet8: flags=8863<UP>\n\tinet6 fe80::1%vmnet8 prefixlen 64\n\tinet 172.16.1.1 netmask 0xffffff00\n",
       "172.16.1.1"},
      {"\tinet 10.0.0.1 netmask x\n\tinet 10.0.0.2 netmask y\n", "10.0.0.1"},
      {"vmnet8: flags=8863<UP>\n\tinet6 fe80::1 prefixlen 64\n", ""},
  };
  for (const auto& c : cases) {
    auto [ip, err] = IfconfigAddress(c.output);
    EXPECT_EQ(ip, c.want) << c.output;
    if (!*c.want) {
      EXPECT_EQ(vardex::ErrorText(err), "IP not found in ifconfig output...");
    }
  }
}

TEST(VncSendStringTest, KeyEventsInOrder) {
  using Events = std::vector<std::pair<uint32_t, bool>>;
  struct Case {
    const char* text;
    Events want;
    int pauses;
  };
  // The key held round a character that needs shift: it goes down before that character and up
  // after it.
  const uint32_t S = 0xFFE1;
  // Codes in angle brackets match in lower case only: "<ENTER>" is typed as seven shifted
  // characters, four events each, 28 in all. An unfinished "<x" is typed as it stands. The text is
  // read as UTF-8: the bytes c3 89 become the one capital 0xC9, sent with shift, and the invalid
  // byte ff becomes 0xFFFD.
  const std::vector<Case> cases = {
      {"abc<enter>", {{'a', 1}, {'a', 0}, {'b', 1}, {'b', 0}, {'c', 1}, {'c', 0}, {0xFF0D, 1}, {0xFF0D, 0}}, 0},
      {"A", {{S, 1}, {'A', 1}, {'A', 0}, {S, 0}}, 0},
      {"<wait><wait>", {}, 2},
      {"<x", {{S, 1}, {'<', 1}, {'<', 0}, {S, 0}, {'x', 1}, {'x', 0}}, 0},
      {"<ENTER>",
       {{S, 1},   {'<', 1}, {'<', 0}, {S, 0},   {S, 1},   {'E', 1}, {'E', 0}, {S, 0},   {S, 1},   {'N', 1},
        {'N', 0}, {S, 0},   {S, 1},   {'T', 1}, {'T', 0}, {S, 0},   {S, 1},   {'E', 1}, {'E', 0}, {S, 0},
        {S, 1},   {'R', 1}, {'R', 0}, {S, 0},   {S, 1},   {'>', 1}, {'>', 0}, {S, 0}},
       0},
      {"<esc><tab><return>", {{0xFF1B, 1}, {0xFF1B, 0}, {0xFF09, 1}, {0xFF09, 0}, {0xFF0D, 1}, {0xFF0D, 0}}, 0},
      {"\xc3\x89\xff", {{S, 1}, {0xC9, 1}, {0xC9, 0}, {S, 0}, {0xFFFD, 1}, {0xFFFD, 0}}, 0},
  };
  for (const auto& c : cases) {
    Events got;
    int pauses = 0;
    auto record = [&](uint32_t k, bool down) -> vardex::Error {
      got.emplace_back(k, down);
      return nullptr;
    };
    // The pause is passed in as a callback, so "<wait>" can be counted here without any real
    // waiting.
    EXPECT_EQ(vncSendString(record, c.text, [&] { ++pauses; }), nullptr);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(pauses, c.pauses) << c.text;
  }
}

// The keys of a registered secret are typed but never named in the log.
TEST(VncSendStringTest, KeysOfARegisteredSecretAreMaskedInTheLog) {
  // The secret holds angle brackets on purpose: "<Pw>" is no special code, so it is typed
  // character by character and has to be masked that way too.
  base::RegisterSecret("Vnc<Pw>42x");
  vtest::LogCapture log;
  std::vector<std::pair<uint32_t, bool>> got;
  auto record = [&](uint32_t k, bool down) -> vardex::Error {
    got.emplace_back(k, down);
    return nullptr;
  };
  EXPECT_EQ(vncSendString(record, "ab Vnc<Pw>42x<enter>", [] {}), nullptr);
  int downs = 0;
  // Counts key presses without the shift key: three for "ab ", ten for the secret and one for
  // enter make 14.
  for (const auto& [k, down] : got) downs += down && k != 0xFFE1;
  EXPECT_EQ(downs, 14);  // every key still typed
  EXPECT_TRUE(log.Has("Sending char 'a', code 97, shift false"));
  int masked = 0;
  for (const auto& t : log.Texts()) {
    masked += t == "Sending char '<masked>', code <masked>, shift <masked>";
    // These characters occur in the secret but nowhere else in the typed text. Codes 86 and 60 are
    // 'V' and '<', so the numbers must be hidden as well as the characters.
    for (const char* leak : {"'V'", "'<'", "'4'", "code 86", "code 60"})
      EXPECT_EQ(t.find(leak), std::string::npos) << t;
  }
  // One masked line for each of the secret's ten characters. The shift state is masked too, as it
  // would tell capitals from small letters.
  EXPECT_EQ(masked, 10);
  EXPECT_TRUE(log.Has("Special code '<enter>' found, replacing with: 65293"));
}

}  // namespace
}  // namespace vmware

namespace vmware {
namespace {

// A cache whose entries are files in a directory; locks recorded.
class DirCache : public vardex::Cache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}
  std::string Lock(const std::string& key) override {
    // Recorded before the refusal is raised, so a refused attempt still shows up in calls.
    calls.push_back("Lock " + key);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    return dir_ + "/entry";
  }
  std::pair<std::string, bool> RLock(const std::string& key) override { return {dir_ + "/entry", false}; }
  void RUnlock(const std::string&) override {}
  void Unlock(const std::string& key) override { calls.push_back("Unlock " + key); }
  std::vector<std::string> calls;
  std::string refusal;  // raised by Lock when set, as the host's cache does

 private:
  std::string dir_;
};

// A communicator that runs nothing; every command exits at once.
class NullComm : public vardex::Communicator {
 public:
  vardex::Error Download(const std::string&, std::shared_ptr<vardex::ByteSink>) override { return nullptr; }
  vardex::Error Start(std::shared_ptr<vardex::RemoteCmd> cmd) override {
    commands.push_back(cmd->Command);
    // Marked as finished before Start returns, so a step that waits for the command does not
    // block.
    cmd->SetExited(0);
    return nullptr;
  }
  vardex::Error Upload(const std::string&, std::shared_ptr<vardex::ByteSource>) override { return nullptr; }
  std::vector<std::string> commands;
};

TEST_F(VMwareStepTest, DownloadChecksBeforeLockingAndUsesAFileInPlace) {
  auto cache = std::make_shared<DirCache>(dir_.path());
  bag_->Put(kCache, std::shared_ptr<vardex::Cache>(cache));
  // Neither is a hex digest: "abc" has an odd number of digits and "zz" has none. Both must fail
  // before the cache is touched, so no lock is left to release.
  for (const char* md5 : {"abc", "zz"}) {
    cfg_->ISOMD5 = md5;
    stepDownloadISO step;
    EXPECT_EQ(step.Run(bag_), stagerun::StepHalt) << md5;
    EXPECT_TRUE(StoredError().starts_with("Error parsing checksum: ")) << StoredError();
  }
  EXPECT_TRUE(cache->calls.empty());

  std::string iso = dir_.File("x.iso", "iso bytes");
  cfg_->ISOUrl = "file://" + iso;
  cfg_->ISOMD5 = "2b4b5d4f1d1a4ac4f46e2f4e4bd2b3b0";  // wrong digest
  // The bag still holds the error of the previous attempt; without this, the next check could read
  // the old text.
  bag_->Remove(kError);
  stepDownloadISO wrong;
  EXPECT_EQ(wrong.Run(bag_), stagerun::StepHalt);
  EXPECT_TRUE(StoredError().starts_with("Error downloading ISO: ")) << StoredError();
  // The entry is unlocked even though the download failed; otherwise it would stay locked for
  // others.
  EXPECT_EQ(cache->calls, (std::vector<std::string>{"Lock " + cfg_->ISOUrl, "Unlock " + cfg_->ISOUrl}));

  auto md5 = common::Digest::MD5();
  // 9 is the length of "iso bytes", the content written to the file above.
  md5->Update("iso bytes", 9);
  cfg_->ISOMD5 = text::HexEncode(md5->Sum());
  bag_->Remove(kError);
  stepDownloadISO right;
  ASSERT_EQ(right.Run(bag_), stagerun::StepContinue) << StoredError();
  EXPECT_EQ(BagValue(bag_, kISOPath), iso);  // a file URL is used in place
  EXPECT_EQ(ui_->Lines().back(), "say: Copying or downloading ISO. Progress will be reported periodically.");
}

// The host's cache raises when it cannot lock an entry: the step fails with
// its text, and unlocks nothing it never held.
TEST_F(VMwareStepTest, ALockTheCacheRefusesHaltsTheDownload) {
  auto cache = std::make_shared<DirCache>(dir_.path());
  cache->refusal = "cache lock file /c/x.iso.lock is not a regular file";
  bag_->Put(kCache, std::shared_ptr<vardex::Cache>(cache));
  // Well formed, so the step gets past parsing the checksum and reaches the lock. Whether it
  // matches does not matter here.
  cfg_->ISOMD5 = "2b4b5d4f1d1a4ac4f46e2f4e4bd2b3b0";
  stepDownloadISO step;
  // The step has to catch the exception and turn it into a stored error; one that escaped Run
  // would fail this test.
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "Error downloading ISO: cache lock file /c/x.iso.lock is not a regular file");
  EXPECT_EQ(cache->calls, (std::vector<std::string>{"Lock " + cfg_->ISOUrl}));
}

TEST_F(VMwareStepTest, NoHTTPDirectoryMeansPortZero) {
  stepHTTPServer step;
  EXPECT_EQ(step.Run(bag_), stagerun::StepContinue);
  // The key is set even without a server, so a step that reads the port finds a value.
  EXPECT_EQ(BagValue(bag_, kHTTPPort), 0u);
  EXPECT_TRUE(ui_->Lines().empty());
  // Cleanup has to cope with a server that was never started.
  step.Cleanup(bag_);
}

TEST_F(VMwareStepTest, SSHWaitWithoutAMACAddressTimesOut) {
  vtest::LogCapture log;
  // A readable VMX file with no MAC address, so each lookup attempt fails and the step keeps
  // trying until its time is up.
  std::string vmx = dir_.File("web.vmx", "displayName = \"web\"\n");
  bag_->Put(kVMXPath, vmx);
  cfg_->SSHWaitTimeout = confbind::Duration(600'000'000);
  stepWaitForSSH step;
  // Well under the 600 ms timeout, so several attempts fit in before it ends.
  step.AttemptPause = std::chrono::milliseconds(50);
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  step.Cleanup(bag_);
  EXPECT_TRUE(log.Has("Waiting for SSH, up to timeout: 600ms"));
  EXPECT_TRUE(log.Has("Can't lookup via DHCP lease: couldn't find MAC address in VMX"));
  auto lines = ui_->Lines();
  EXPECT_EQ(lines.front(), "say: Waiting for SSH to become available...");
  EXPECT_EQ(lines.back(), "error: Timeout waiting for SSH.");
  // The timeout is shown to the user but not stored in the bag, unlike the port error in the next
  // test.
  EXPECT_FALSE(bag_->Has(kError));
}

TEST_F(VMwareStepTest, SSHWaitRefusesAPortOutsideTheRange) {
  vtest::LogCapture log;
  // Has a MAC address, so a halt here cannot be blamed on the lookup; the last check confirms that
  // the port was refused before any lookup began.
  bag_->Put(kVMXPath, dir_.File("web.vmx", "ethernet0.generatedAddress = \"00:0c:29:aa:bb:cc\"\n"));
  cfg_->SSHPort = 70000;
  stepWaitForSSH step;
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  step.Cleanup(bag_);
  EXPECT_EQ(StoredError(), "ssh_port 70000 is not between 1 and 65535");
  EXPECT_EQ(ui_->Lines(), std::vector<std::string>{"error: ssh_port 70000 is not between 1 and 65535"});
  EXPECT_FALSE(log.Has("Lookup up IP information..."));
}

TEST_F(VMwareStepTest, SSHWaitEndsSoonAfterACancel) {
  vtest::LogCapture log;
  vtest::TempDir leases;
  ::setenv("VARDEX_FUSION_LEASE_DIR", leases.path().c_str(), 1);
  leases.File("vmnet-dhcpd-vmnet8.leases",
              "lease 127.0.0.1 {\n  ends 1 2099/12/31 23:59:59;\n  hardware ethernet 00:0c:29:aa:bb:cc;\n}\n");
  bag_->Put(kVMXPath, dir_.File("web.vmx", "ethernet0.generatedAddress = \"00:0c:29:aa:bb:cc\"\n"));
  // Port 0 lets the system pick a free port. It is read while the socket is open, then the socket
  // is closed, so connections to it fail and the step goes on retrying.
  auto [closed, lerr] = base::Socket::Listen("127.0.0.1", 0);
  cfg_->SSHPort = closed.LocalPort();
  closed.Close();
  cfg_->SSHWaitTimeout = confbind::Duration(int64_t(600) * 1'000'000'000);
  std::thread cancel([bag = bag_] {
    // With 100 ms between attempts, this leaves time for some to find the address and fail to
    // connect before the cancel arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    bag->Put(kCancelled, true);
  });
  stepWaitForSSH step;
  step.AttemptPause = std::chrono::milliseconds(100);
  auto start = std::chrono::steady_clock::now();
  // A cancelled SSH wait halts, unlike the boot wait, which continues.
  EXPECT_EQ(step.Run(bag_), stagerun::StepHalt);
  step.Cleanup(bag_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel.join();
  EXPECT_TRUE(log.Has("Detected IP: 127.0.0.1"));
  EXPECT_TRUE(log.Contains("TCP connection to SSH ip/port failed: "));
  EXPECT_TRUE(log.Has("Interrupt detected, quitting waiting for SSH."));
  // Waits for the line instead of checking once, as it may be logged a little after Run has
  // returned.
  EXPECT_TRUE(log.WaitFor("SSH wait cancelled. Exiting loop."));
  ::unsetenv("VARDEX_FUSION_LEASE_DIR");
}

TEST_F(VMwareStepTest, ShutdownWaitsForTheMachineOrTimesOut) {
  auto comm = std::make_shared<NullComm>();
  bag_->Put(kCommunicator, std::shared_ptr<vardex::Communicator>(comm));
  bag_->Put(kVMXPath, std::string("web.vmx"));
  cfg_->ShutdownCommand = "halt";
  cfg_->ShutdownTimeout = confbind::Duration(300'000'000);
  {
    // The fake driver starts out not running, so the first look finds the machine off and the step
    // returns without a pause between checks.
    stepShutdown off;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(off.Run(bag_), stagerun::StepContinue);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "no sleep";
    EXPECT_EQ(comm->commands, std::vector<std::string>{"halt"});
  }
  // The fake ignores the "halt" command, so the machine appears to run on until the 300 ms are
  // over.
  driver_->running = true;
  stepShutdown never;
  EXPECT_EQ(never.Run(bag_), stagerun::StepHalt);
  EXPECT_EQ(StoredError(), "Timeout while waiting for machine to shut down.");

  // With no shutdown command there is nothing to send to the guest, and the step stops the machine
  // through the driver instead.
  cfg_->ShutdownCommand = "";
  bag_->Remove(kError);
  stepShutdown hard;
  EXPECT_EQ(hard.Run(bag_), stagerun::StepContinue);
  EXPECT_EQ(driver_->calls.back(), "stop web.vmx");
}

}  // namespace
}  // namespace vmware
