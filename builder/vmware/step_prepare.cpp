// The ISO download, the output directory, the disk and the guest file
// server.
#include <filesystem>

#include "base/log.h"
#include "builder/common/download_step.h"
#include "builder/vmware/steps.h"

namespace vmware {

std::shared_ptr<config> BagConfig(const stagerun::Bag& state) {
  return state->Lookup<std::shared_ptr<config>>(kConfig).value_or(nullptr);
}
std::shared_ptr<vardex::Ui> BagUi(const stagerun::Bag& state) {
  return state->Lookup<std::shared_ptr<vardex::Ui>>(kUi).value_or(nullptr);
}
std::shared_ptr<Driver> BagDriver(const stagerun::Bag& state) {
  return state->Lookup<std::shared_ptr<Driver>>(kDriver).value_or(nullptr);
}
std::string BagText(const stagerun::Bag& state, const char* key) {
  return state->Lookup<std::string>(key).value_or("");
}
unsigned BagUnsigned(const stagerun::Bag& state, const char* key) { return state->Lookup<unsigned>(key).value_or(0); }

stagerun::StepAction Fail(const stagerun::Bag& state, vardex::Error err) {
  state->Put(kError, err);
  BagUi(state)->Error(err->Error());
  return stagerun::StepHalt;
}

stagerun::StepAction Store(const stagerun::Bag& state, vardex::Error err) {
  state->Put(kError, err);
  return stagerun::StepHalt;
}

stagerun::StepAction stepDownloadISO::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto cache = state->Lookup<std::shared_ptr<vardex::Cache>>(kCache).value_or(nullptr);

  auto [lock, got] = common::DownloadISO(state, ui, cache, cfg->ISOUrl, cfg->ISOMD5, [ui](unsigned percent) {
    ui->Say(fmt::format("Download progress: {}%", percent));
  });
  if (got.err) return Fail(state, got.err);
  if (got.action == stagerun::StepHalt) return stagerun::StepHalt;

  base::Logf("Path to ISO on disk: {}", got.path);
  state->Put(kISOPath, got.path);
  return stagerun::StepContinue;
}

stagerun::StepAction stepPrepareOutputDir::Run(const stagerun::Bag& state) {
  if (auto err = dir_.Create(BagConfig(state)->OutputDir)) return Store(state, err);
  return stagerun::StepContinue;
}

void stepPrepareOutputDir::Cleanup(const stagerun::Bag& state) {
  if (!dir_.Created()) return;
  if (!state->Has(kCancelled) && !state->Has(kHalted)) return;
  BagUi(state)->Say("Deleting output directory...");
  dir_.RemoveIfCreated();
}

stagerun::StepAction stepCreateDisk::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  BagUi(state)->Say("Creating virtual machine disk");
  std::string path = (std::filesystem::path(cfg->OutputDir) / (cfg->DiskName + ".vmdk")).string();
  std::string size = std::to_string(cfg->DiskSize) + "M";
  if (auto err = BagDriver(state)->CreateDisk(path, size)) {
    return Fail(state, vardex::Errorf("Error creating disk: {}", err->Error()));
  }
  return stagerun::StepContinue;
}

stagerun::StepAction stepHTTPServer::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  if (cfg->HTTPDir.empty()) {
    state->Put(kHTTPPort, 0u);
    return stagerun::StepContinue;
  }
  auto server = std::make_unique<common::FileServer>();
  if (auto err = server->Open(cfg->HTTPDir)) {
    return Fail(state, vardex::Errorf("Error starting HTTP server: {}", err->Error()));
  }
  auto choice = server->Listen(cfg->HTTPPortMin, cfg->HTTPPortMax, state);
  if (choice.cancelled) return stagerun::StepHalt;
  if (choice.err) return Fail(state, choice.err);
  l_ = std::move(server);
  BagUi(state)->Say(fmt::format("Starting HTTP server on port {}", choice.port));
  state->Put(kHTTPPort, choice.port);
  return stagerun::StepContinue;
}

void stepHTTPServer::Cleanup(const stagerun::Bag&) {
  if (l_) l_->Close();
  l_.reset();
}

}  // namespace vmware
