// How an ISO build runs its steps and what it leaves: the machine files in
// its output directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "builder/common/builder_base.h"
#include "builder/common/state_keys.h"
#include "builder/common/step_runner.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace common {

// How an ISO build's steps ended (RunOutcome's error), else the files its
// output directory holds (ListFiles).
vardex::Result<std::vector<std::string>> MachineFiles(const stagerun::Bag& state, const std::string& dir);

// The non-directory entries below dir, depth first, each directory's
// entries in lexical order, as dir joined with the relative path.
vardex::Result<std::vector<std::string>> ListFiles(const std::string& dir);

// What an ISO build leaves: the files of its output directory.
class MachineArtifact : public vardex::Artifact {
 public:
  MachineArtifact(std::string builder_id, std::string dir, std::vector<std::string> files)
      : builderId_(std::move(builder_id)), dir_(std::move(dir)), f_(std::move(files)) {}
  std::string BuilderId() override { return builderId_; }
  // Removes the output directory with everything below it.
  vardex::Error Destroy() override;
  std::vector<std::string> Files() override { return f_; }
  std::string Id() override { return "VM"; }
  std::string String() override;

 private:
  std::string builderId_;
  std::string dir_;
  std::vector<std::string> f_;
};

// How an ISO build ended: MachineFiles's error, or an Artifact of the
// files in dir.
template <typename Artifact>
vardex::Result<std::shared_ptr<vardex::Artifact>> MachineResult(const stagerun::Bag& state, const std::string& dir) {
  auto [files, err] = MachineFiles(state, dir);
  if (err) return {nullptr, err};
  return {std::make_shared<Artifact>(dir, std::move(files)), nullptr};
}

// An ISO builder: its Prepare makes the driver, and its run puts "cache"
// and "driver" beside the shared entries, runs the builder's steps and
// returns MachineResult for the record's OutputDir.
template <typename Config, typename Seams, typename Driver, typename Artifact>
class MachineBuilder : public BuilderBase<Config, Seams> {
 protected:
  using BuilderBase<Config, Seams>::BuilderBase;

  virtual std::vector<std::shared_ptr<stagerun::Step>> steps() const = 0;

  vardex::Result<std::shared_ptr<vardex::Artifact>> run(const Config& c, const stagerun::Bag& state,
                                                        std::shared_ptr<vardex::Cache> cache) override
      REQUIRES(this->turns_) {
    state->Put(keys::kCache, std::move(cache));
    state->Put(keys::kDriver<Driver>, driver_);
    this->runSteps(c, steps(), state);
    return MachineResult<Artifact>(state, c.OutputDir);
  }

  std::shared_ptr<Driver> driver_ GUARDED_BY(this->turns_);  // made by Prepare
};

}  // namespace common
