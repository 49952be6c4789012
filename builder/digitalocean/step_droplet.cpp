// Waiting for droplet statuses: the active droplet's address, the power-off
// and the snapshot.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder/common/pause.h"
#include "builder/digitalocean/step_util.h"
#include "builder/digitalocean/steps.h"

namespace digitalocean {

using Clock = std::chrono::steady_clock;

namespace {

// Between the wait and its poller.
struct Poll {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;     // the wait has ended; the poller must not query again
  bool done = false;     // the poller has ended
  bool reached = false;  // it saw the awaited status
  vardex::Error err;     // it gave up after failed queries
};

void Poller(const std::shared_ptr<Poll>& poll, const std::shared_ptr<DigitalOceanClient>& client,
            const std::string& awaited, uint64_t droplet_id, std::chrono::milliseconds pause) {
  int failures = 0;
  std::unique_lock lock(poll->mu);
  for (int attempt = 1; !poll->stop; ++attempt) {
    lock.unlock();
    base::Logf("Checking droplet status... (attempt: {})", attempt);
    auto [status, err] = client->DropletStatus(droplet_id);
    lock.lock();
    if (poll->stop) break;
    if (err) {
      // A failed query says nothing about the droplet: ask again, unless
      // the API keeps failing.
      base::LogLine(err->Error());
      if (++failures >= kMaxFailedStatusQueries) {
        poll->err =
            vardex::Errorf("{} droplet status queries in a row failed, the last with: {}", failures, err->Error());
        break;
      }
    } else {
      failures = 0;
      if (status.Status == awaited) {
        poll->reached = true;
        break;
      }
    }
    poll->cv.wait_for(lock, pause, [&] { return poll->stop; });
  }
  poll->done = true;
  poll->cv.notify_all();
}

}  // namespace

WaitOutcome waitForDropletState(const std::string& awaited, uint64_t droplet_id,
                                const std::shared_ptr<DigitalOceanClient>& client, const config& cfg,
                                const stagerun::Bag& state, const Timings& timings) {
  WaitOutcome out;
  if (state->Has(stagerun::kCancelled)) {
    out.cancelled = true;
    return out;
  }
  auto poll = std::make_shared<Poll>();
  std::thread poller = base::StartThread([poll, client, awaited, droplet_id, pause = timings.StatusPoll] {
    Poller(poll, client, awaited, droplet_id, pause);
  });

  base::Logf("Waiting for up to {} for droplet to become {}", cfg.RawStateTimeout, awaited);
  auto deadline = Clock::now() + std::chrono::nanoseconds(cfg.StateTimeout.Nanoseconds);
  std::unique_lock lock(poll->mu);
  while (true) {
    auto until = std::min<Clock::time_point>(Clock::now() + timings.CancelCheck, deadline);
    poll->cv.wait_until(lock, until, [&] { return poll->done; });
    if (poll->done) {
      if (!poll->reached) out.err = poll->err;
      break;
    }
    if (Clock::now() >= deadline) {
      out.err = vardex::MakeError("Timeout while waiting to for droplet to become active");
      break;
    }
    if (state->Has(stagerun::kCancelled)) {
      out.cancelled = true;
      break;
    }
  }
  // The poller never runs on after its wait: a query under way is aborted
  // (again, should the poller have been about to start it).
  poll->stop = true;
  poll->cv.notify_all();
  while (!poll->done) {
    lock.unlock();
    client->Abort();
    lock.lock();
    poll->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return poll->done; });
  }
  lock.unlock();
  poller.join();
  return out;
}

stagerun::StepAction stepDropletInfo::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto client = BagClient(state);
  auto cfg = BagConfig(state);
  uint64_t id = BagValue(state, kDropletId);

  ui->Say("Waiting for droplet to become active...");
  WaitOutcome wait = waitForDropletState("active", id, client, *cfg, state, timings_);
  if (wait.cancelled) {
    base::LogLine("Interrupt detected, quitting waiting for droplet to become active.");
    return stagerun::StepHalt;
  }
  if (wait.err) return Fail(state, vardex::Errorf("Error waiting for droplet to become active: {}", wait.err->Error()));

  auto [droplet, err] = client->DropletStatus(id);
  if (err) return Fail(state, vardex::Errorf("Error retrieving droplet ID: {}", err->Error()));
  state->Put(kDropletIP, droplet.IPAddress);
  return stagerun::StepContinue;
}

stagerun::StepAction stepPowerOff::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto client = BagClient(state);
  auto cfg = BagConfig(state);
  uint64_t id = BagValue(state, kDropletId);

  base::Logf("Sleeping for {}, event_delay", cfg->RawEventDelay);
  if (common::PauseUnlessCancelled(state, std::chrono::nanoseconds(cfg->EventDelay.Nanoseconds)) ==
      common::Paused::kCancelled) {
    base::LogLine("Interrupt detected, not powering off the droplet.");
    return stagerun::StepHalt;
  }
  if (auto err = client->PowerOffDroplet(id))
    return Fail(state, vardex::Errorf("Error powering off droplet: {}", err->Error()));

  ui->Say("Waiting for droplet to power off...");
  WaitOutcome wait = waitForDropletState("off", id, client, *cfg, state, timings_);
  if (wait.cancelled) {
    base::LogLine("Interrupt detected, quitting waiting for droplet to become off.");
    return stagerun::StepHalt;
  }
  if (wait.err) return Fail(state, vardex::Errorf("Error waiting for droplet to become 'off': {}", wait.err->Error()));
  return stagerun::StepContinue;
}

stagerun::StepAction stepSnapshot::Run(const stagerun::Bag& state) {
  auto ui = BagUi(state);
  auto client = BagClient(state);
  auto cfg = BagConfig(state);
  uint64_t id = BagValue(state, kDropletId);

  ui->Say(fmt::format("Creating snapshot: {}", cfg->SnapshotName));
  if (auto err = client->CreateSnapshot(id, cfg->SnapshotName))
    return Fail(state, vardex::Errorf("Error creating snapshot: {}", err->Error()));

  ui->Say("Waiting for snapshot to complete...");
  WaitOutcome wait = waitForDropletState("active", id, client, *cfg, state, timings_);
  if (wait.cancelled) {
    base::LogLine("Interrupt detected, quitting waiting for the snapshot to complete.");
    return stagerun::StepHalt;
  }
  if (wait.err) return Fail(state, vardex::Errorf("Error waiting for snapshot to complete: {}", wait.err->Error()));

  base::Logf("Looking up snapshot ID for snapshot: {}", cfg->SnapshotName);
  auto [images, err] = client->Images();
  if (err) return Fail(state, vardex::Errorf("Error looking up snapshot ID: {}", err->Error()));
  uint64_t image_id = 0;
  for (const auto& image : images) {
    if (image.Name == cfg->SnapshotName) {
      image_id = image.Id;
      break;
    }
  }
  if (image_id == 0) return Fail(state, vardex::MakeError("Couldn't find snapshot to get the image ID. Bug?"));
  base::Logf("Snapshot image ID: {}", image_id);
  state->Put(kSnapshotImageId, image_id);
  state->Put(kSnapshotName, cfg->SnapshotName);
  return stagerun::StepContinue;
}

}  // namespace digitalocean
