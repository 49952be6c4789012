// Configuration pieces both ISO builders check alike, and their artifact:
// the machine files in the output directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "stagerun/state_bag.h"
#include "vardex/core.h"

namespace common {

// The iso_url check: appends its problem to errs; when errs is still empty
// afterwards (no earlier check failed either), url becomes its rendered
// form: the scheme in lower case, "file" filled in, a relative path made
// absolute.
void CheckISOUrl(std::string& url, std::vector<vardex::Error>& errs);

// The first four checks of both ISO builders, in this order: the HTTP port
// range, iso_md5 (then lower-cased), iso_url (CheckISOUrl) and the output
// directory, which must not exist (not even as a dangling link).
void CheckISOBasics(uint64_t http_port_min, uint64_t http_port_max, std::string& iso_md5, std::string& iso_url,
                    const std::string& output_dir, std::vector<vardex::Error>& errs);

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

}  // namespace common
