// One download as the ISO builders' download steps run it: on a worker,
// with progress every five seconds and cancellation within a second.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stagerun/runner.h"
#include "vardex/core.h"

namespace common {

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

// A job on the download client.
std::shared_ptr<DownloadJob> NewDownload(const DownloadRequest& request);

struct DownloadOutcome {
  std::string path;
  stagerun::StepAction action = stagerun::StepContinue;
  vardex::Error err;  // the download's own failure
};

// Runs job->Get on a worker (before_get first, on the worker), calling
// progress with the job's percentage every five seconds. Once the bag holds
// "cancelled" it shows "Interrupt received. Cancelling download...",
// aborts the job and halts. The worker is always joined before this
// returns, so nothing writes to the target afterwards.
DownloadOutcome RunDownload(const std::shared_ptr<DownloadJob>& job, const stagerun::Bag& state,
                            const std::shared_ptr<vardex::Ui>& ui,
                            const std::function<void(unsigned percent)>& progress,
                            const std::function<void()>& before_get = nullptr);

// Holds the cache's write lock on key while it lives; "Acquiring lock to
// download the <what>." is logged before it is taken. A lock the cache
// refuses (raising, as the host's does for a lock file that is not a
// regular file or an interrupted wait) is held by nobody: Err says why.
class CacheLock {
 public:
  CacheLock(std::shared_ptr<vardex::Cache> cache, std::string key, std::string_view what);
  ~CacheLock();
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  // Where the entry is to be written.
  const std::string& Target() const { return target_; }
  const vardex::Error& Err() const { return err_; }

 private:
  std::shared_ptr<vardex::Cache> cache_;
  std::string key_;
  std::string target_;
  vardex::Error err_;
};

struct ISODownload {
  // Held until the caller is done with the file; unset when the checksum
  // did not parse.
  std::unique_ptr<CacheLock> lock;
  // err is worded for the step: "Error parsing checksum: %s" or "Error
  // downloading ISO: %s".
  DownloadOutcome got;
};

// The ISO builders' ISO, checked against its hex MD5, fetched into the
// cache under its URL.
ISODownload DownloadISO(const stagerun::Bag& state, const std::shared_ptr<vardex::Ui>& ui,
                        const std::shared_ptr<vardex::Cache>& cache, const std::string& url, const std::string& md5,
                        const std::function<void(unsigned percent)>& progress);

}  // namespace common
