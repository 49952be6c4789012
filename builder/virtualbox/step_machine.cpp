// Output directory, file server, machine creation, disk, ISO, SSH forward,
// custom commands, start and export.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <thread>

#include <httplib.h>

#include "base/log.h"
#include "builder/virtualbox/steps.h"
#include "text/duration.h"
#include "text/template.h"

namespace virtualbox {

std::shared_ptr<config> BagConfig(const stagerun::Bag& state) {
  return state->Lookup<std::shared_ptr<config>>("config").value_or(nullptr);
}
std::shared_ptr<vardex::Ui> BagUi(const stagerun::Bag& state) {
  return state->Lookup<std::shared_ptr<vardex::Ui>>("ui").value_or(nullptr);
}
std::shared_ptr<Driver> BagDriver(const stagerun::Bag& state) {
  return state->Lookup<std::shared_ptr<Driver>>("driver").value_or(nullptr);
}
std::string BagText(const stagerun::Bag& state, const std::string& key) {
  return state->Lookup<std::string>(key).value_or("");
}
unsigned BagUnsigned(const stagerun::Bag& state, const std::string& key) {
  return state->Lookup<unsigned>(key).value_or(0);
}

stagerun::StepAction Fail(const stagerun::Bag& state, vardex::Error err) {
  state->Put("error", err);
  BagUi(state)->Error(err->Error());
  return stagerun::StepHalt;
}

stagerun::StepAction Store(const stagerun::Bag& state, vardex::Error err) {
  state->Put("error", err);
  return stagerun::StepHalt;
}

namespace {

std::mutex random_mu;

std::mt19937_64& Generator() {
  // Seeded once per process, so two builder processes draw different ports.
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

}  // namespace

uint64_t RandomBelow(uint64_t bound) {
  std::lock_guard lock(random_mu);
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(Generator());
}

PortChoice ChoosePort(uint64_t min, uint64_t max, const stagerun::Bag& state,
                      const std::function<bool(unsigned)>& try_port) {
  // Draw without replacement, so the search ends once the range is used up.
  uint64_t end = std::min<uint64_t>(max, 65536);
  std::vector<unsigned> left(end > min ? end - min : 0);
  std::iota(left.begin(), left.end(), static_cast<unsigned>(min));
  PortChoice choice;
  while (!left.empty()) {
    if (state->Has(stagerun::kCancelled)) {
      choice.cancelled = true;
      return choice;
    }
    size_t i = RandomBelow(left.size());
    unsigned port = left[i];
    left[i] = left.back();
    left.pop_back();
    base::Logf("Trying port: {}", port);
    if (try_port(port)) {
      choice.port = port;
      return choice;
    }
  }
  choice.err = vardex::Errorf("No free port between {} and {}", min, max);
  return choice;
}

// --- output directory ---

stagerun::StepAction stepPrepareOutputDir::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  std::filesystem::path dir(cfg->OutputDir);
  std::error_code ec;
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Store(state, vardex::Errorf("mkdir {}: {}", dir.parent_path().string(), ec.message()));
  }
  // Exclusive: a directory that appeared since Prepare belongs to someone else.
  if (::mkdir(cfg->OutputDir.c_str(), 0755) != 0) {
    return Store(state, vardex::Errorf("mkdir {}: {}", cfg->OutputDir, std::strerror(errno)));
  }
  created_ = true;
  return stagerun::StepContinue;
}

void stepPrepareOutputDir::Cleanup(const stagerun::Bag& state) {
  if (!created_) return;
  if (!state->Has(stagerun::kCancelled) && !state->Has(stagerun::kHalted)) return;
  BagUi(state)->Say("Deleting output directory...");
  std::error_code ec;
  std::filesystem::remove_all(BagConfig(state)->OutputDir, ec);
}

// --- HTTP file server ---

stepHTTPServer::~stepHTTPServer() { Close(); }

stagerun::StepAction stepHTTPServer::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  if (cfg->HTTPDir.empty()) {
    state->Put("http_port", 0u);
    return stagerun::StepContinue;
  }
  auto server = std::make_shared<httplib::Server>();
  // Files below the directory only; the mount refuses paths that leave it.
  if (!server->set_mount_point("/", cfg->HTTPDir)) {
    return Fail(state, vardex::Errorf("Error starting HTTP server: {} is not a directory", cfg->HTTPDir));
  }
  // The guest reaches the host through NAT, so all interfaces.
  PortChoice choice = ChoosePort(cfg->HTTPPortMin, cfg->HTTPPortMax, state,
                                 [&](unsigned port) { return server->bind_to_port("0.0.0.0", static_cast<int>(port)); });
  if (choice.cancelled) return stagerun::StepHalt;
  if (choice.err) return Fail(state, choice.err);
  l_ = server;
  BagUi(state)->Say(fmt::format("Starting HTTP server on port {}", choice.port));
  serving_ = std::thread([server] { server->listen_after_bind(); });
  // stop() only reaches a server that has begun listening.
  for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state->Put("http_port", choice.port);
  return stagerun::StepContinue;
}

void stepHTTPServer::Close() {
  if (l_) l_->stop();
  if (serving_.joinable()) serving_.join();
  l_.reset();
}

void stepHTTPServer::Cleanup(const stagerun::Bag&) { Close(); }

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
    if (vmName_.empty()) vmName_ = name;
  }
  state->Put("vmName", vmName_);
  return stagerun::StepContinue;
}

void stepCreateVM::Cleanup(const stagerun::Bag& state) {
  if (vmName_.empty()) return;
  auto ui = BagUi(state);
  ui->Say("Unregistering and deleting virtual machine...");
  if (auto err = BagDriver(state)->VBoxManage({"unregistervm", vmName_, "--delete"})) {
    ui->Error(fmt::format("Error deleting virtual machine: {}", err->Error()));
  }
}

stagerun::StepAction stepCreateDisk::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto driver = BagDriver(state);
  std::string vm = BagText(state, "vmName");
  std::string path = (std::filesystem::path(cfg->OutputDir) / (cfg->VMName + ".vdi")).string();
  BagUi(state)->Say("Creating hard drive...");
  if (auto err = driver->VBoxManage({"createhd", "--filename", path, "--size", std::to_string(cfg->DiskSize),
                                     "--format", "VDI", "--variant", "Standard"})) {
    return Fail(state, vardex::Errorf("Error creating hard drive: {}", err->Error()));
  }
  if (auto err = driver->VBoxManage({"storagectl", vm, "--name", "IDE Controller", "--add", "ide"})) {
    return Fail(state, vardex::Errorf("Error creating disk controller: {}", err->Error()));
  }
  if (auto err = driver->VBoxManage({"storageattach", vm, "--storagectl", "IDE Controller", "--port", "0",
                                     "--device", "0", "--type", "hdd", "--medium", path})) {
    return Fail(state, vardex::Errorf("Error attaching hard drive: {}", err->Error()));
  }
  return stagerun::StepContinue;
}

stagerun::StepAction stepAttachISO::Run(const stagerun::Bag& state) {
  std::string vm = BagText(state, "vmName");
  std::string iso = BagText(state, "iso_path");
  if (auto err = BagDriver(state)->VBoxManage({"storageattach", vm, "--storagectl", "IDE Controller", "--port", "0",
                                               "--device", "1", "--type", "dvddrive", "--medium", iso})) {
    return Fail(state, vardex::Errorf("Error attaching ISO: {}", err->Error()));
  }
  diskPath_ = iso;
  return stagerun::StepContinue;
}

void stepAttachISO::Cleanup(const stagerun::Bag& state) {
  if (diskPath_.empty()) return;
  std::string vm = BagText(state, "vmName");
  if (auto err = BagDriver(state)->VBoxManage(
          {"storageattach", vm, "--storagectl", "IDE Controller", "--port", "0", "--device", "1", "--medium", "none"})) {
    BagUi(state)->Error(fmt::format("Error unregistering ISO: {}", err->Error()));
  }
}

stagerun::StepAction stepForwardSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  std::string vm = BagText(state, "vmName");
  base::Logf("Looking for available SSH port between {} and {}", cfg->SSHHostPortMin, cfg->SSHHostPortMax);
  base::Socket probe;  // held until Run returns, so the port stays ours meanwhile
  PortChoice choice = ChoosePort(cfg->SSHHostPortMin, cfg->SSHHostPortMax, state, [&](unsigned port) {
    auto [sock, err] = base::Socket::Listen("0.0.0.0", static_cast<uint16_t>(port));
    if (err) return false;
    probe = std::move(sock);
    return true;
  });
  if (choice.cancelled) return stagerun::StepHalt;
  if (choice.err) return Fail(state, choice.err);
  BagUi(state)->Say(fmt::format("Creating forwarded port mapping for SSH (host port {})", choice.port));
  std::string rule = fmt::format("vardexssh,tcp,127.0.0.1,{},,{}", choice.port, cfg->SSHPort);
  if (auto err = BagDriver(state)->VBoxManage({"modifyvm", vm, "--natpf1", rule})) {
    return Fail(state, vardex::Errorf("Error creating port forwarding rule: {}", err->Error()));
  }
  state->Put("sshHostPort", choice.port);
  return stagerun::StepContinue;
}

stagerun::StepAction stepVBoxManage::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  if (!cfg->VBoxManage.empty()) ui->Say("Executing custom VBoxManage commands...");
  vardex::Value data = {{"Name", BagText(state, "vmName")}};
  for (const auto& command : cfg->VBoxManage) {
    std::vector<std::string> args;
    for (const auto& arg : command) {
      auto [expanded, err] = text::Render("arg", arg, data);
      if (err) return Fail(state, vardex::Errorf("Error preparing command: {}", err->Error()));
      args.push_back(expanded);
    }
    std::string joined;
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
  std::string vm = BagText(state, "vmName");
  ui->Say("Starting the virtual machine...");
  if (auto err = BagDriver(state)->VBoxManage({"startvm", vm, "--type", "gui"})) {
    return Fail(state, vardex::Errorf("Error starting VM: {}", err->Error()));
  }
  vmName_ = vm;
  if (cfg->BootWait > 0) {
    ui->Say(fmt::format("Waiting {} for boot...", text::FormatDuration(cfg->BootWait)));
    std::this_thread::sleep_for(std::chrono::nanoseconds(cfg->BootWait.Nanoseconds));
  }
  return stagerun::StepContinue;
}

void stepRun::Cleanup(const stagerun::Bag& state) {
  if (vmName_.empty()) return;
  auto driver = BagDriver(state);
  auto [running, err] = driver->IsRunning(vmName_);
  if (err || !running) return;
  if (auto serr = driver->VBoxManage({"controlvm", vmName_, "poweroff"})) {
    BagUi(state)->Error(fmt::format("Error shutting down VM: {}", serr->Error()));
  }
}

stagerun::StepAction stepExport::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  std::string vm = BagText(state, "vmName");
  std::string path = (std::filesystem::path(cfg->OutputDir) / "vardex.ovf").string();
  BagUi(state)->Say("Exporting virtual machine...");
  if (auto err = BagDriver(state)->VBoxManage({"export", vm, "--output", path})) {
    return Fail(state, vardex::Errorf("Error exporting virtual machine: {}", err->Error()));
  }
  state->Put("exportPath", path);
  return stagerun::StepContinue;
}

}  // namespace virtualbox
