// The ISO download and the disk.
#include <filesystem>

#include "base/log.h"
#include "builder/common/download_step.h"
#include "builder/vmware/steps.h"

namespace vmware {

stagerun::StepAction stepDownloadISO::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  auto ui = BagUi(state);
  auto cache = BagValue(state, kCache);

  // The callback holds its own copy of ui. lock is not read below, but it lives until Run returns.
  auto [lock, got] = common::DownloadISO(state, ui, cache, cfg->ISOUrl, cfg->ISOMD5, [ui](unsigned percent) {
    ui->Say(fmt::format("Download progress: {}%", percent));
  });
  // A halt may come without an error; it is then passed on with nothing stored. The path goes into
  // the bag only on success.
  if (got.err) return Fail(state, got.err);
  if (got.action == stagerun::StepHalt) return stagerun::StepHalt;

  base::Logf("Path to ISO on disk: {}", got.path);
  state->Put(kISOPath, got.path);
  return stagerun::StepContinue;
}

stagerun::StepAction stepCreateDisk::Run(const stagerun::Bag& state) {
  auto cfg = BagConfig(state);
  BagUi(state)->Say("Creating virtual machine disk");
  std::string path = (std::filesystem::path(cfg->OutputDir) / (cfg->DiskName + ".vmdk")).string();
  // The tool takes the size with its unit: a DiskSize of 40000 becomes "40000M". The step doesn't
  // create OutputDir itself.
  std::string size = std::to_string(cfg->DiskSize) + "M";
  if (auto err = BagDriver(state)->CreateDisk(path, size)) {
    return Fail(state, vardex::Errorf("Error creating disk: {}", err->Error()));
  }
  return stagerun::StepContinue;
}

}  // namespace vmware
