// The output directory of a build: made exclusively at run time, so two
// builds never share one, and removed only by the run that made it.
#pragma once

#include <string>

#include "base/error.h"

namespace common {

class OutputDir {
 public:
  // Makes the missing parents, then the directory itself, which must not
  // exist yet.
  vardex::Error Create(const std::string& path);
  bool Created() const { return created_; }
  // Removes the directory with everything below it, if Create made it.
  void RemoveIfCreated();

 private:
  std::string path_;
  bool created_ = false;
};

}  // namespace common
