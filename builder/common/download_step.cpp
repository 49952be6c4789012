/*
 * Runs a download on a worker thread while the calling thread reports progress and watches the
 * state bag for a cancel. ClientDownload adapts DownloadClient to the job interface that
 * RunDownload drives. DownloadISO ties the parts together: it decodes the checksum, locks the
 * cache entry, downloads to the lock's target and hands the lock back with the result, so the
 * entry stays locked while the caller uses the file.
 */
#include "builder/common/download_step.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder/common/download.h"
#include "text/hex.h"
#include "text/url.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

// The download client behind the steps' interface.
class ClientDownload : public DownloadJob {
 public:
  explicit ClientDownload(const DownloadRequest& request) {
    auto cfg = std::make_shared<DownloadConfig>();
    cfg->Url = request.Url;
    cfg->TargetPath = request.TargetPath;
    // With no hash name both fields stay unset. The client then verifies nothing, and it does not
    // reuse a file already at the target either.
    if (!request.Hash.empty()) {
      cfg->Hash = Digest::New(request.Hash);
      cfg->Checksum = request.Checksum;
    }
    client_ = std::make_shared<DownloadClient>(cfg);
  }
  // A URL in an error is shown without its password.
  vardex::Result<std::string> Get() override {
    auto [path, err] = client_->Get();
    if (err) err = vardex::MakeError(text::RedactUrls(err->Error()));
    return {path, err};
  }
  unsigned PercentProgress() override { return client_->PercentProgress(); }
  void Cancel() override { client_->Cancel(); }

 private:
  std::shared_ptr<DownloadClient> client_;
};

}  // namespace

std::shared_ptr<DownloadJob> NewDownload(const DownloadRequest& request) {
  return std::make_shared<ClientDownload>(request);
}

DownloadOutcome RunDownload(const std::shared_ptr<DownloadJob>& job, const stagerun::Bag& state,
                            const std::shared_ptr<vardex::Ui>& ui, const std::function<void(unsigned)>& progress,
                            const std::function<void()>& before_get) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string path;
    vardex::Error err;
  };
  auto slot = std::make_shared<Slot>();
  std::thread worker = base::StartThread([job, slot, before_get] {
    if (before_get) before_get();
    auto [path, err] = job->Get();
    std::lock_guard lock(slot->mu);
    slot->path = path;
    slot->err = err;
    // Set under the same lock as path and err, so whoever sees done also sees the finished result.
    slot->done = true;
    slot->cv.notify_all();
  });

  DownloadOutcome outcome;
  auto next_tick = Clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(slot->mu);
  while (true) {
    // Waits until the nearer of one second from now and the next tick: with 0.4 s left to the
    // tick, it waits 0.4 s. The one-second limit is what gets a cancel noticed, as nothing signals
    // cv for it.
    auto until = std::min(Clock::now() + std::chrono::seconds(1), next_tick);
    slot->cv.wait_until(lock, until, [&] { return slot->done; });
    // Tested before the cancel, so a download that has already ended keeps its own result.
    if (slot->done) {
      outcome.path = slot->path;
      outcome.err = slot->err;
      outcome.action = slot->err ? stagerun::StepHalt : stagerun::StepContinue;
      break;
    }
    if (Clock::now() >= next_tick) {
      // The worker needs this lock to store its result, so it is released while the callback runs.
      // A result stored meanwhile is found at once in the next round.
      lock.unlock();
      progress(job->PercentProgress());
      lock.lock();
      // Counted from the end of the callback, so a slow one does not lead to a burst of reports.
      next_tick = Clock::now() + std::chrono::seconds(5);
      continue;
    }
    if (state->Has(stagerun::kCancelled)) {
      lock.unlock();
      ui->Say("Interrupt received. Cancelling download...");
      job->Cancel();
      lock.lock();
      // err and path stay empty here, which lets the caller tell a cancel from a failed download.
      outcome.action = stagerun::StepHalt;
      break;
    }
  }
  // The worker takes this lock to finish, so joining it with the lock held would deadlock.
  lock.unlock();
  worker.join();
  return outcome;
}

CacheLock::CacheLock(std::shared_ptr<vardex::Cache> cache, std::string key, std::string_view what)
    : cache_(std::move(cache)), key_(std::move(key)) {
  base::Logf("Acquiring lock to download the {}.", what);
  try {
    target_ = cache_->Lock(key_);
  } catch (const std::exception& e) {
    err_ = vardex::MakeError(e.what());
  }
}

CacheLock::~CacheLock() {
  // A lock that was refused is not held, so it must not be released.
  if (!err_) cache_->Unlock(key_);
}

ISODownload DownloadISO(const stagerun::Bag& state, const std::shared_ptr<vardex::Ui>& ui,
                        const std::shared_ptr<vardex::Cache>& cache, const std::string& url, const std::string& md5,
                        const std::function<void(unsigned percent)>& progress) {
  ISODownload out;
  // Decoded before the lock is taken, so a malformed checksum neither waits for the cache entry
  // nor holds it.
  auto [digest, herr] = text::HexDecode(md5);
  if (herr) {
    out.got.action = stagerun::StepHalt;
    out.got.err = vardex::Errorf("Error parsing checksum: {}", herr->Error());
    return out;
  }
  out.lock = std::make_unique<CacheLock>(cache, url, "ISO");
  if (auto err = out.lock->Err()) {
    out.got.action = stagerun::StepHalt;
    out.got.err = vardex::Errorf("Error downloading ISO: {}", err->Error());
    return out;
  }
  // The lock outlives the worker, which RunDownload joins.
  DownloadRequest request{url, out.lock->Target(), "md5", digest};
  out.got = RunDownload(NewDownload(request), state, ui, progress,
                        [ui] { ui->Say("Copying or downloading ISO. Progress will be reported periodically."); });
  // A cancelled run has no err and so gets no message here, only its halt action.
  if (out.got.err) out.got.err = vardex::Errorf("Error downloading ISO: {}", out.got.err->Error());
  return out;
}

}  // namespace common
