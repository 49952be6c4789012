// The shared step pieces: output directory ownership and the pauses that a
// cancelled run ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "builder/common/output_dir.h"
#include "builder/common/pause.h"
#include "builder/common/ssh_wait.h"
#include "stagerun/runner.h"
#include "testing/util/util.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// RemoveIfCreated acts only for the object whose own Create succeeded: second's call leaves the
// directory in place, and first's removes it.
TEST(OutputDirTest, CreatedExclusivelyAndRemovedOnlyByItsCreator) {
  vtest::TempDir tmp;
  std::string path = tmp / "a/b/out";
  OutputDir first, second;
  ASSERT_EQ(first.Create(path), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  auto err = second.Create(path);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "mkdir " + path + ": File exists");
  second.RemoveIfCreated();
  EXPECT_TRUE(std::filesystem::exists(path));
  // With a file inside, the removal has to be recursive; the parent a/b is expected to stay.
  tmp.File("a/b/out/disk.vmdk", "x");
  first.RemoveIfCreated();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(tmp / "a/b"));
}

TEST(PauseTest, EndsSoonAfterACancelAndRunsOutOtherwise) {
  auto bag = std::make_shared<stagerun::StateBag>();
  auto start = Clock::now();
  EXPECT_EQ(PauseUnlessCancelled(bag, 300ms), Paused::kElapsed);
  EXPECT_GE(Clock::now() - start, 300ms);

  std::thread cancel([bag] {
    std::this_thread::sleep_for(200ms);
    bag->Put(stagerun::kCancelled, true);
  });
  start = Clock::now();
  // The longest duration there is: added to the current time it would overflow, so the pause has
  // to cope with it and still notice the cancel after about 200ms.
  EXPECT_EQ(PauseUnlessCancelled(bag, std::chrono::nanoseconds::max()), Paused::kCancelled);
  EXPECT_LT(Clock::now() - start, 5s);
  cancel.join();

  // Already cancelled: no wait at all; the clean-ups' pause runs out anyway.
  start = Clock::now();
  // The bag still carries the flag the thread put there, so this pause has to look at it before
  // its first sleep.
  EXPECT_EQ(PauseUnlessCancelled(bag, 60s), Paused::kCancelled);
  EXPECT_LT(Clock::now() - start, 1s);
  PauseEvenIfCancelled(300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
}

// The worker's pause is ended through its slot and not through the state bag. The 5s bound is
// loose enough for a slow machine yet far below the 60s asked for.
TEST(PauseTest, WorkerPauseEndsOnCancel) {
  auto slot = std::make_shared<SSHWaitSlot>();
  EXPECT_EQ(slot->Pause(10ms), Paused::kElapsed);
  std::thread cancel([slot] {
    std::this_thread::sleep_for(100ms);
    slot->Cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(slot->Pause(60s), Paused::kCancelled);
  EXPECT_LT(Clock::now() - start, 5s);
  cancel.join();
  EXPECT_EQ(slot->Pause(60s), Paused::kCancelled);  // stays cancelled
}

}  // namespace
}  // namespace common
