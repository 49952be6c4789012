#include "builder/vmware/builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "builder/common/debug.h"
#include "builder/vmware/state_keys.h"
#include "builder/vmware/steps.h"
#include "text/duration.h"

namespace vmware {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A name that places its file in the output directory itself.
bool PlainFileName(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

}  // namespace

std::string FusionAppPath() {
  const char* path = std::getenv("VARDEX_FUSION_APP_PATH");
  return path && *path ? path : "/Applications/VMware Fusion.app";
}

vardex::Error Artifact::Destroy() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) return vardex::Errorf("remove {}: {}", dir_, ec.message());
  return nullptr;
}

std::string Artifact::String() { return fmt::format("VM files in directory: {}", dir_); }

Builder::Builder() : Builder([] { return std::make_shared<Fusion5Driver>(FusionAppPath()); }) {}

Builder::Builder(DriverFactory factory) : config_(std::make_shared<config>()), factory_(std::move(factory)) {}

vardex::Error Builder::Prepare(const std::vector<vardex::Value>& raws) {
  auto turn = turns_.Take();
  config& c = *config_;
  for (const auto& raw : raws) {
    if (auto err = confbind::Decode(raw, &c)) return err;
    // "vmx_data" counts as given even when empty; null takes it back.
    if (raw.is_object()) {
      if (const auto* v = confbind::detail::FindKey(raw, "vmx_data")) c.HasVMXData = !v->is_null();
    }
  }

  if (c.DiskName.empty()) c.DiskName = "disk";
  if (c.DiskSize == 0) c.DiskSize = 40000;
  if (c.GuestOSType.empty()) c.GuestOSType = "other";
  if (c.VMName.empty()) c.VMName = "vardex";
  if (c.HTTPPortMin == 0) c.HTTPPortMin = 8000;
  if (c.HTTPPortMax == 0) c.HTTPPortMax = 9000;
  if (c.VNCPortMin == 0) c.VNCPortMin = 5900;
  if (c.VNCPortMax == 0) c.VNCPortMax = 6000;
  if (c.OutputDir.empty()) c.OutputDir = "vmware";
  if (c.SSHPort == 0) c.SSHPort = 22;

  std::vector<vardex::Error> errs;
  if (c.HTTPPortMin >= c.HTTPPortMax)
    errs.push_back(vardex::MakeError("http_port_min must be less than http_port_max"));

  if (c.ISOMD5.empty())
    errs.push_back(vardex::MakeError("Due to large file sizes, an iso_md5 is required"));
  else
    c.ISOMD5 = Lower(c.ISOMD5);

  common::CheckISOUrl(c.ISOUrl, errs);

  {
    struct stat st {};
    if (::lstat(c.OutputDir.c_str(), &st) == 0) {
      errs.push_back(vardex::MakeError("Output directory already exists. It must not exist."));
    }
  }

  if (c.SSHUser.empty()) errs.push_back(vardex::MakeError("An ssh_username must be specified."));

  if (!c.RawBootWait.empty()) {
    auto [d, err] = text::ParseDuration(c.RawBootWait);
    if (err)
      errs.push_back(vardex::Errorf("Failed parsing boot_wait: {}", err->Error()));
    else
      c.BootWait = d;
  }
  if (c.RawShutdownTimeout.empty()) c.RawShutdownTimeout = "5m";
  {
    auto [d, err] = text::ParseDuration(c.RawShutdownTimeout);
    if (err)
      errs.push_back(vardex::Errorf("Failed parsing shutdown_timeout: {}", err->Error()));
    else
      c.ShutdownTimeout = d;
  }
  if (c.RawSSHWaitTimeout.empty()) c.RawSSHWaitTimeout = "20m";
  {
    auto [d, err] = text::ParseDuration(c.RawSSHWaitTimeout);
    if (err)
      errs.push_back(vardex::Errorf("Failed parsing ssh_wait_timeout: {}", err->Error()));
    else
      c.SSHWaitTimeout = d;
  }

  if (c.VNCPortMin >= c.VNCPortMax) errs.push_back(vardex::MakeError("vnc_port_min must be less than vnc_port_max"));

  // The machine's files stay inside the output directory.
  if (!PlainFileName(c.VMName)) {
    errs.push_back(vardex::MakeError("vm_name must be a plain file name (no path separator, not . or ..)"));
  }
  if (!PlainFileName(c.DiskName)) {
    errs.push_back(vardex::MakeError("vmdk_name must be a plain file name (no path separator, not . or ..)"));
  }

  auto driver = factory_();
  if (auto err = driver->Verify()) {
    errs.push_back(vardex::Errorf("Failed creating VMware driver: {}", err->Error()));
  } else {
    driver_ = driver;
  }

  // The password reaches log lines only masked.
  if (!c.SSHPassword.empty()) base::RegisterSecret(c.SSHPassword);

  if (errs.empty()) return nullptr;
  return std::make_shared<vardex::MultiError>(std::move(errs));
}

vardex::Result<std::shared_ptr<vardex::Artifact>> Builder::Run(std::shared_ptr<vardex::Ui> ui,
                                                               std::shared_ptr<vardex::Hook> hook,
                                                               std::shared_ptr<vardex::Cache> cache) {
  auto turn = turns_.Take();
  // The port generator is seeded once per process (builder/common).
  std::vector<std::shared_ptr<stagerun::Step>> steps = {
      std::make_shared<stepDownloadISO>(), std::make_shared<stepPrepareOutputDir>(),
      std::make_shared<stepCreateDisk>(),  std::make_shared<stepCreateVMX>(),
      std::make_shared<stepHTTPServer>(),  std::make_shared<stepConfigureVNC>(),
      std::make_shared<stepRun>(),         std::make_shared<stepTypeBootCommand>(),
      std::make_shared<stepWaitForSSH>(),  std::make_shared<stepProvision>(),
      std::make_shared<stepShutdown>(),
  };

  auto state = std::make_shared<stagerun::StateBag>();
  state->Put(kCache, cache);
  state->Put(kConfig, config_);
  state->Put(kDriver, driver_);
  state->Put(kHook, hook);
  state->Put(kUi, ui);

  runner_.Run(std::move(steps), state, config_->VardexDebug, ui);

  if (auto err = common::RunOutcome(state)) return {nullptr, err};

  auto [files, err] = common::ListFiles(config_->OutputDir);
  if (err) return {nullptr, err};
  return {std::make_shared<Artifact>(config_->OutputDir, files), nullptr};
}

void Builder::Cancel() { runner_.Cancel(); }

}  // namespace vmware
