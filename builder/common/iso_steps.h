// Steps both ISO builders run alike: the output directory and the file
// server for the guest. Each builder says where its settings are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "builder/common/file_server.h"
#include "builder/common/output_dir.h"
#include "builder/common/state_keys.h"
#include "stagerun/runner.h"

namespace common {

// Creates the output directory; after a cancelled or halted run the
// clean-up says "Deleting output directory..." and removes it, if this
// step made it. A failure is only stored.
class OutputDirStep : public stagerun::Step {
 public:
  using DirOf = std::function<std::string(const stagerun::Bag&)>;
  explicit OutputDirStep(DirOf dir_of) : dirOf_(std::move(dir_of)) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  DirOf dirOf_;
  OutputDir dir_;
};

struct HTTPSettings {
  std::string dir;  // empty: no server
  uint64_t portMin = 0;
  uint64_t portMax = 0;
};

// Serves the directory on a free port of the range and puts the port under
// "http_port" (0 when there is no directory); the clean-up stops serving.
class HTTPServerStep : public stagerun::Step {
 public:
  using SettingsOf = std::function<HTTPSettings(const stagerun::Bag&)>;
  explicit HTTPServerStep(SettingsOf settings_of) : settingsOf_(std::move(settings_of)) {}
  stagerun::StepAction Run(const stagerun::Bag& state) override;
  void Cleanup(const stagerun::Bag& state) override;

 private:
  SettingsOf settingsOf_;
  std::unique_ptr<FileServer> l_;
};

// Both steps for a builder whose record, under "config", holds OutputDir,
// HTTPDir, HTTPPortMin and HTTPPortMax.
template <typename Config>
class ConfigOutputDirStep : public OutputDirStep {
 public:
  ConfigOutputDirStep()
      : OutputDirStep([](const stagerun::Bag& state) { return BagConfig<Config>(state)->OutputDir; }) {}
};

template <typename Config>
class ConfigHTTPServerStep : public HTTPServerStep {
 public:
  ConfigHTTPServerStep()
      : HTTPServerStep([](const stagerun::Bag& state) {
          auto cfg = BagConfig<Config>(state);
          return HTTPSettings{cfg->HTTPDir, cfg->HTTPPortMin, cfg->HTTPPortMax};
        }) {}
};

}  // namespace common
