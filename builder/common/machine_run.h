// How an ISO build runs its steps and what it leaves: the machine files in
// its output directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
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

}  // namespace common
