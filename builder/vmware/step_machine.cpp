// Starting the machine, waiting for SSH, the provision hook and the
// shutdown.
#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder/common/shutdown.h"
#include "builder/common/ssh_wait.h"
#include "builder/vmware/steps.h"
#include "builder/vmware/vmx.h"
#include "communicator/ssh/comm.h"
#include "text/duration.h"

namespace vmware {

using Clock = std::chrono::steady_clock;

stagerun::StepAction stepRun::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  bootTime = Clock::now();
  vmxPath = BagText(state, kVMXPath);
  ui->Say("Starting virtual machine...");
  if (auto err = BagDriver(state)->Start(vmxPath)) {
    return Fail(state, vardex::Errorf("Error starting VM: {}", err->Error()));
  }
  if (cfg->BootWait > 0) {
    ui->Say(fmt::format("Waiting {} for boot...", text::FormatDuration(cfg->BootWait)));
    // A cancelled run ends the wait; the runner stops after this step.
    common::SleepUnlessCancelled(state, std::chrono::nanoseconds(cfg->BootWait.Nanoseconds));
  }
  return stagerun::StepContinue;
}

void stepRun::Cleanup(const stagerun::Bag& state) {
  if (vmxPath.empty()) return;
  auto ui = BagUi(state);
  auto driver = BagDriver(state);
  auto passed = Clock::now() - bootTime;
  if (passed < CleanupGrace) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(CleanupGrace - passed);
    ui->Say(fmt::format("Waiting {} to give VMware time to clean up...", text::FormatDuration(left.count())));
    std::this_thread::sleep_for(left);
  }
  auto [running, err] = driver->IsRunning(vmxPath);
  if (err || !running) return;
  ui->Say("Stopping virtual machine...");
  if (auto serr = driver->Stop(vmxPath)) ui->Error(fmt::format("Error stopping VM: {}", serr->Error()));
}

struct stepWaitForSSH::Shared : common::SSHWaitSlot {
  // The connection of the attempt under way, and the one under the
  // communicator.
  std::shared_ptr<base::Socket> attempt;
  std::shared_ptr<base::Socket> conn;
};

namespace {

struct WorkerArgs {
  std::shared_ptr<vardex::Ui> ui;
  std::string vmx_path;
  uint64_t port;
  ssh::ClientConfig client;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds dial_timeout;
};

// The MAC address of the VMX file, read anew on every attempt.
vardex::Result<std::string> MACFromVMX(const std::string& vmx_path) {
  std::ifstream in(vmx_path, std::ios::binary);
  if (!in) return {"", vardex::Errorf("open {}: {}", vmx_path, std::strerror(errno))};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  VMXData vmx = ParseVMX(text);
  if (auto it = vmx.find("ethernet0.address"); it != vmx.end() && !it->second.empty()) return {it->second, nullptr};
  if (auto it = vmx.find("ethernet0.generatedAddress"); it != vmx.end() && !it->second.empty()) {
    return {it->second, nullptr};
  }
  return {"", vardex::MakeError("couldn't find MAC address in VMX")};
}

void Worker(std::shared_ptr<stepWaitForSSH::Shared> shared, WorkerArgs args) {
  args.ui->Say("Waiting for SSH to become available...");
  int handshake_failures = 0;
  while (true) {
    {
      std::unique_lock lock(shared->mu);
      if (shared->attempt) {
        shared->attempt->Close();
        shared->attempt.reset();
      }
      if (shared->PauseLocked(lock, args.pause)) {
        lock.unlock();
        base::LogLine("SSH wait cancelled. Exiting loop.");
        shared->Finish(nullptr, vardex::MakeError("SSH wait cancelled"));
        return;
      }
    }
    base::LogLine("Lookup up IP information...");
    auto [mac, merr] = MACFromVMX(args.vmx_path);
    if (merr) {
      base::Logf("Can't lookup via DHCP lease: {}", merr->Error());
      continue;
    }
    auto [ip, lerr] = DHCPLeaseGuestLookup("vmnet8", mac).GuestIP();
    if (lerr) {
      base::Logf("IP lookup failed: {}", lerr->Error());
      continue;
    }
    if (ip.empty()) {
      base::LogLine("No lease for the machine's MAC address yet.");
      continue;
    }
    base::Logf("Detected IP: {}", ip);
    auto [sock, derr] = args.port > 65535
                            ? vardex::Result<base::Socket>{base::Socket(), vardex::Errorf("invalid port {}", args.port)}
                            : base::Socket::Dial(ip, static_cast<uint16_t>(args.port), args.dial_timeout);
    if (derr) {
      base::Logf("TCP connection to SSH ip/port failed: {}", derr->Error());
      continue;
    }
    auto conn = std::make_shared<base::Socket>(std::move(sock));
    {
      std::lock_guard lock(shared->mu);
      if (shared->cancel) continue;  // the top of the loop ends it
      shared->attempt = conn;
    }
    // A give-up shuts the attempt's socket down, which ends a hung handshake.
    auto [comm, herr] = ssh::New(*conn, args.client);
    if (herr) {
      base::Logf("SSH handshake err: {}", herr->Error());
      if (++handshake_failures >= 10) {
        {
          std::lock_guard lock(shared->mu);
          if (shared->attempt) shared->attempt->Close();
          shared->attempt.reset();
        }
        shared->Finish(nullptr, herr);
        return;
      }
      continue;
    }
    {
      std::lock_guard lock(shared->mu);
      shared->attempt.reset();
      shared->conn = conn;
    }
    args.ui->Say("Connected via SSH!");
    shared->Finish(comm, nullptr);
    return;
  }
}

}  // namespace

stepWaitForSSH::~stepWaitForSSH() { StopWorker(); }

void stepWaitForSSH::StopWorker() {
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    shared_->cancel = true;
    if (shared_->attempt) shared_->attempt->Shutdown();
    shared_->cv.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

stagerun::StepAction stepWaitForSSH::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  shared_ = std::make_shared<Shared>();
  WorkerArgs args{ui, BagText(state, kVMXPath), cfg->SSHPort, {}, AttemptPause, DialTimeout};
  args.client.User = cfg->SSHUser;
  args.client.Auth.emplace_back(ssh::Password(cfg->SSHPassword));
  worker_ = base::StartThread([shared = shared_, args] { Worker(shared, args); });
  auto action = common::AwaitSSH(state, *ui, *shared_, cfg->SSHWaitTimeout, kCommunicator);
  if (action == stagerun::StepHalt) {
    // Ends a handshake under way, so the clean-up's join does not wait on it.
    std::lock_guard lock(shared_->mu);
    if (shared_->attempt) shared_->attempt->Shutdown();
  }
  return action;
}

void stepWaitForSSH::Cleanup(const stagerun::Bag&) {
  StopWorker();
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->conn) {
    // Shutting the socket down ends the communicator's duplicate too.
    shared_->conn->Shutdown();
    shared_->conn->Close();
    shared_->conn.reset();
  }
}

stagerun::StepAction stepProvision::Run(const stagerun::Bag& state) {
  auto hook = state->Lookup<std::shared_ptr<vardex::Hook>>(kHook).value_or(nullptr);
  auto comm = state->Lookup<std::shared_ptr<vardex::Communicator>>(kCommunicator).value_or(nullptr);
  base::LogLine("Running the provision hook");
  if (auto err = hook->Run(vardex::kHookProvision, BagUi(state), comm, vardex::Value())) return Store(state, err);
  return stagerun::StepContinue;
}

stagerun::StepAction stepShutdown::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto driver = BagDriver(state);
  std::string vmx = BagText(state, kVMXPath);
  if (!cfg->ShutdownCommand.empty()) {
    auto comm = state->Lookup<std::shared_ptr<vardex::Communicator>>(kCommunicator).value_or(nullptr);
    auto still_running = [&] {
      auto [running, err] = driver->IsRunning(vmx);
      return !err && running;
    };
    // A cancelled run leaves the stop to the run step's clean-up.
    auto out = common::GracefulShutdown(state, *ui, comm, cfg->ShutdownCommand, cfg->ShutdownTimeout, still_running,
                                        /*cancellable=*/true);
    if (out.halted) return stagerun::StepHalt;
    if (out.err) return Fail(state, out.err);
  } else {
    if (auto err = driver->Stop(vmx)) return Fail(state, vardex::Errorf("Error stopping VM: {}", err->Error()));
  }
  base::LogLine("VM shut down.");
  return stagerun::StepContinue;
}

}  // namespace vmware
