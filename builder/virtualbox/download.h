// One download with progress and cancellation, as the download steps use it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace virtualbox {

struct DownloadRequest {
  std::string Url;
  std::string TargetPath;
  // "md5", "sha256", or empty: the result is not verified.
  std::string Hash;
  std::string Checksum;  // the expected digest's bytes
};

class DownloadJob {
 public:
  virtual ~DownloadJob() = default;
  // The local path of the result (the target, or a file URL's own path).
  virtual vardex::Result<std::string> Get() = 0;
  // Safe to call while Get runs on another thread.
  virtual unsigned PercentProgress() = 0;
  // Aborts a Get under way, which then returns soon with an error.
  virtual void Cancel() = 0;
};

// A job on the shared download client (builder/common).
std::shared_ptr<DownloadJob> NewDownload(const DownloadRequest& request);

}  // namespace virtualbox
