// Machine creation, disk, ISO, SSH forward, custom commands, start and
// export.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "builder/common/pause.h"
#include "builder/virtualbox/state_keys.h"
#include "builder/virtualbox/steps.h"
#include "text/duration.h"
#include "text/template.h"

namespace virtualbox {

// --- VirtualBox settings and the machine ---

stagerun::StepAction stepSuppressMessages::Run(const stagerun::Bag& state) {
  base::LogLine("Suppressing annoying messages in VirtualBox");
  if (auto err = BagDriver(state)->SuppressMessages()) {
    return Fail(state, vardex::Errorf("Error configuring VirtualBox to suppress messages: {}", err->Error()));
  }
  return stagerun::StepContinue;
}

stagerun::StepAction stepCreateVM::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto driver = BagDriver(state);
  BagUi(state)->Say("Creating virtual machine...");
  const std::string& name = cfg->VMName;
  // createvm has to come first: it registers the name that the modifyvm commands refer to. With
  // the disk ahead of the DVD, a blank disk falls through to the installer, and once a system is
  // installed the machine boots from the disk without a change of order.
  const std::vector<std::vector<std::string>> commands = {
      {"createvm", "--name", name, "--ostype", cfg->GuestOSType, "--register"},
      {"modifyvm", name, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
      {"modifyvm", name, "--cpus", "1"},
      {"modifyvm", name, "--memory", "512"},
  };
  for (const auto& command : commands) {
    if (auto err = driver->VBoxManage(command)) {
      return Fail(state, vardex::Errorf("Error creating VM: {}", err->Error()));
    }
    // Set after the first command succeeds. If a later modifyvm fails, Cleanup still deletes the
    // registered machine; if createvm itself fails, the name stays empty and Cleanup does nothing.
    if (vmName_.empty()) vmName_ = name;
  }
  // The later steps take the machine's name from this key, so none of them can run before this
  // one.
  state->Put(kVMName, vmName_);
  return stagerun::StepContinue;
}

void stepCreateVM::Cleanup(const stagerun::Bag& state) {
  if (vmName_.empty()) return;
  auto ui = BagUi(state);
  ui->Say("Unregistering and deleting virtual machine...");
  // --delete removes the machine's files along with its registration, including the disks still
  // attached to it.
  if (auto err = BagDriver(state)->VBoxManage({"unregistervm", vmName_, "--delete"})) {
    ui->Error(fmt::format("Error deleting virtual machine: {}", err->Error()));
  }
}

// The three commands depend on one another: the attach needs both the image file and the
// controller to exist. With OutputDir "out" and VMName "web", the image is out/web.vdi.
stagerun::StepAction stepCreateDisk::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto driver = BagDriver(state);
  std::string vm = BagValue(state, kVMName);
  std::string path = (std::filesystem::path(cfg->OutputDir) / (cfg->VMName + ".vdi")).string();
  BagUi(state)->Say("Creating hard drive...");
  if (auto err = driver->VBoxManage({"createhd", "--filename", path, "--size", std::to_string(cfg->DiskSize),
                                     "--format", "VDI", "--variant", "Standard"})) {
    return Fail(state, vardex::Errorf("Error creating hard drive: {}", err->Error()));
  }
  if (auto err = driver->VBoxManage({"storagectl", vm, "--name", "IDE Controller", "--add", "ide"})) {
    return Fail(state, vardex::Errorf("Error creating disk controller: {}", err->Error()));
  }
  // The disk takes device 0 on port 0 of the controller; stepAttachISO uses device 1 of the same
  // port, so the two don't collide.
  if (auto err = driver->VBoxManage({"storageattach", vm, "--storagectl", "IDE Controller", "--port", "0", "--device",
                                     "0", "--type", "hdd", "--medium", path})) {
    return Fail(state, vardex::Errorf("Error attaching hard drive: {}", err->Error()));
  }
  return stagerun::StepContinue;
}

stagerun::StepAction stepAttachISO::Run(const stagerun::Bag& state) {
  std::string vm = BagValue(state, kVMName);
  std::string iso = BagValue(state, kISOPath);
  // Relies on the "IDE Controller" that stepCreateDisk adds, so the name must be the same in both
  // steps and that step must come first.
  if (auto err = BagDriver(state)->VBoxManage({"storageattach", vm, "--storagectl", "IDE Controller", "--port", "0",
                                               "--device", "1", "--type", "dvddrive", "--medium", iso})) {
    return Fail(state, vardex::Errorf("Error attaching ISO: {}", err->Error()));
  }
  // Marks that the drive holds the ISO. It is set after a successful attach, so Cleanup doesn't
  // try to empty a drive that was never filled.
  diskPath_ = iso;
  return stagerun::StepContinue;
}

void stepAttachISO::Cleanup(const stagerun::Bag& state) {
  if (diskPath_.empty()) return;
  std::string vm = BagValue(state, kVMName);
  // The medium "none" empties the drive but leaves the ISO file itself alone; stepDownloadISO
  // removes the file.
  if (auto err = BagDriver(state)->VBoxManage({"storageattach", vm, "--storagectl", "IDE Controller", "--port", "0",
                                               "--device", "1", "--medium", "none"})) {
    BagUi(state)->Error(fmt::format("Error unregistering ISO: {}", err->Error()));
  }
}

// Picks a free host port from the configured range and forwards it to the guest's SSH port. The
// rule is set with modifyvm, which needs a machine that is not running, so this step belongs
// before stepRun.
stagerun::StepAction stepForwardSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  std::string vm = BagValue(state, kVMName);
  if (auto err = common::CheckSSHPort(cfg->SSHPort)) return Fail(state, err);
  base::Logf("Looking for available SSH port between {} and {}", cfg->SSHHostPortMin, cfg->SSHHostPortMax);
  base::Socket probe;  // held until Run returns, so the port stays ours meanwhile
  PortChoice choice = common::ReservePort(cfg->SSHHostPortMin, cfg->SSHHostPortMax, state, probe);
  // A cancel during the search halts without reporting an error, and so is tested before err.
  if (choice.cancelled) return stagerun::StepHalt;
  if (choice.err) return Fail(state, choice.err);
  BagUi(state)->Say(fmt::format("Creating forwarded port mapping for SSH (host port {})", choice.port));
  // The fields are rule name, protocol, host address, host port, guest address and guest port. The
  // guest address is left empty, and the loopback host address keeps the port reachable from this
  // host alone. Host port 2222 and guest port 22 end up in the fourth and sixth fields.
  std::string rule = fmt::format("vardexssh,tcp,127.0.0.1,{},,{}", choice.port, cfg->SSHPort);
  if (auto err = BagDriver(state)->VBoxManage({"modifyvm", vm, "--natpf1", rule})) {
    return Fail(state, vardex::Errorf("Error creating port forwarding rule: {}", err->Error()));
  }
  // Published once the rule exists, so a port found under this key has a forward behind it.
  state->Put(kSSHHostPort, choice.port);
  return stagerun::StepContinue;
}

stagerun::StepAction stepVBoxManage::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  if (!cfg->VBoxManage.empty()) ui->Say("Executing custom VBoxManage commands...");
  vardex::Value data = {{"Name", BagValue(state, kVMName)}};
  // Each command is rendered just before it runs. A template error in the third command therefore
  // shows up after the first two have already changed the machine.
  for (const auto& command : cfg->VBoxManage) {
    std::vector<std::string> args;
    for (const auto& arg : command) {
      // Arguments are rendered one by one, so a value with spaces in it remains a single argument.
      auto [expanded, err] = text::Render("arg", arg, data);
      if (err) return Fail(state, vardex::Errorf("Error preparing command: {}", err->Error()));
      args.push_back(expanded);
    }
    std::string joined;
    // Joined for the message alone; the driver gets the separate arguments.
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    ui->Message(fmt::format("Executing: {}", joined));
    if (auto err = BagDriver(state)->VBoxManage(args)) {
      return Fail(state, vardex::Errorf("Error executing command: {}", err->Error()));
    }
  }
  return stagerun::StepContinue;
}

stagerun::StepAction stepRun::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  std::string vm = BagValue(state, kVMName);
  ui->Say("Starting the virtual machine...");
  if (auto err = BagDriver(state)->VBoxManage({"startvm", vm, "--type", "gui"})) {
    return Fail(state, vardex::Errorf("Error starting VM: {}", err->Error()));
  }
  // Set once the start has succeeded, which tells Cleanup that there may be a machine to power
  // off.
  vmName_ = vm;
  // A wait of zero skips both the message and the pause.
  if (cfg->BootWait > 0) {
    ui->Say(fmt::format("Waiting {} for boot...", text::FormatDuration(cfg->BootWait)));
    // A cancel ends the wait; the runner stops after this step.
    static_cast<void>(common::PauseUnlessCancelled(state, std::chrono::nanoseconds(cfg->BootWait.Nanoseconds)));
  }
  return stagerun::StepContinue;
}

void stepRun::Cleanup(const stagerun::Bag& state) {
  if (vmName_.empty()) return;
  auto driver = BagDriver(state);
  auto [running, err] = driver->IsRunning(vmName_);
  // A guest that has already shut down needs no poweroff. If its state can't be read, Cleanup
  // leaves it as it is and reports nothing.
  if (err || !running) return;
  if (auto serr = driver->VBoxManage({"controlvm", vmName_, "poweroff"})) {
    BagUi(state)->Error(fmt::format("Error shutting down VM: {}", serr->Error()));
  }
}

stagerun::StepAction stepExport::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  std::string vm = BagValue(state, kVMName);
  std::string path = (std::filesystem::path(cfg->OutputDir) / "vardex.ovf").string();
  BagUi(state)->Say("Exporting virtual machine...");
  if (auto err = BagDriver(state)->VBoxManage({"export", vm, "--output", path})) {
    return Fail(state, vardex::Errorf("Error exporting virtual machine: {}", err->Error()));
  }
  // Stored after the export succeeds, so a reader of the key doesn't get the path of a failed
  // export.
  state->Put(kExportPath, path);
  return stagerun::StepContinue;
}

}  // namespace virtualbox
