#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(InterruptHubTest, FansOutToEverySlotWithCapacityOne) {
  auto a = InterruptHub::Subscribe();
  auto b = InterruptHub::Subscribe();
  // Slots are served in the order they subscribed: once `last` has an
  // interrupt, a and b have had theirs.
  auto last = InterruptHub::Subscribe();
  EXPECT_FALSE(a->Poll());

  ASSERT_EQ(::raise(SIGINT), 0);  // the process goes on
  EXPECT_TRUE(last->Wait(5s));
  EXPECT_TRUE(a->Wait(5s));
  EXPECT_TRUE(b->Wait(5s));

  // Two interrupts while b is not looking: it holds one, the other is dropped.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(last->Wait(5s));
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(last->Wait(5s));
  EXPECT_TRUE(a->Poll());
  EXPECT_TRUE(b->Poll());
  EXPECT_FALSE(b->Poll());
  EXPECT_FALSE(b->Wait(50ms));
}

TEST(InterruptHubTest, DroppedSlotIsUnsubscribed) {
  auto keep = InterruptHub::Subscribe();
  std::weak_ptr<InterruptSlot> gone;
  {
    auto slot = InterruptHub::Subscribe();
    gone = slot;
  }
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(keep->Wait(5s));
  EXPECT_TRUE(gone.expired());
}

// A closed slot ends the wait of a waiter that got no interrupt, and of every
// later one; an interrupt already pending is still taken first.
TEST(InterruptHubTest, ClosedSlotEndsTheWaitButPendingInterruptGoesFirst) {
  auto slot = InterruptHub::Subscribe();
  std::atomic<int> woke{-1};
  std::thread waiter([&] { woke = slot->WaitUnlessClosed() ? 1 : 0; });
  slot->Close();
  waiter.join();
  EXPECT_EQ(woke.load(), 0);
  EXPECT_FALSE(slot->WaitUnlessClosed());

  auto other = InterruptHub::Subscribe();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(other->Wait(5s));  // delivered to both
  slot->Close();
  EXPECT_TRUE(slot->WaitUnlessClosed());
  EXPECT_FALSE(slot->WaitUnlessClosed());
}

TEST(InterruptHubTest, CaughtSignalsCountAsInterrupts) {
  auto slot = InterruptHub::Subscribe();
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    InterruptHub::Catch(sig);
    ASSERT_EQ(::raise(sig), 0);  // the process goes on
    EXPECT_TRUE(slot->Wait(5s));
  }
  // Back to the default, so the test process ends on them as usual.
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace base
