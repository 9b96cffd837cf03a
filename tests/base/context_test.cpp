/*
 * Checks how a context ends, by cancel, by deadline or through its parent, and when its watchers
 * hear of it. The fixture's wheel runs on its io_context, which is why io is declared first. Tests
 * that need a tick run io for a limited time; the others never run it, so what they expect must
 * hold without one.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
using Cause = Context::Cause;

class ContextTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TimerWheel wheel{io};
};

// io is not run here, so the watchers must be called from within cancel() itself. The second
// cancel must leave both counts at 1.
TEST_F(ContextTest, CancelTellsWatchersOnceAndChildren) {
  Context root(wheel);
  Context child(root, Clock::now() + 1h);
  int rootCalls = 0;
  int childCalls = 0;
  Context::Watch watchRoot(root, [&] { ++rootCalls; });
  Context::Watch watchChild(child, [&] { ++childCalls; });
  EXPECT_FALSE(child.done());
  root.cancel();
  root.cancel();
  EXPECT_EQ(rootCalls, 1);
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(child.cause(), Cause::kCanceled);
  EXPECT_EQ(child.err(), ErrCanceled());
  EXPECT_EQ(child.err().message(), "context canceled");
}

// The end of a child must not travel up to its parent.
TEST_F(ContextTest, DeadlineEndsChildNotParent) {
  Context root(wheel);
  Context child(root, Clock::now() + 30ms);
  bool told = false;
  Context::Watch watch(child, [&] { told = true; });
  // The deadline is 30 ms away; the longer run leaves room for the wheel's tick.
  io.run_for(200ms);
  EXPECT_TRUE(told);
  EXPECT_EQ(child.cause(), Cause::kDeadlineExceeded);
  EXPECT_EQ(child.err().message(), "context deadline exceeded");
  EXPECT_FALSE(root.done());
}

// The probe asks for 2 s but its parent ends after 50 ms, so it gets the parent's deadline.
TEST_F(ContextTest, ChildTakesTheEarlierDeadline) {
  Context root(wheel);
  Context request(root, Clock::now() + 50ms);
  Context probe(request, Clock::now() + 2s);
  EXPECT_EQ(probe.deadline(), request.deadline());
}

TEST_F(ContextTest, PassedDeadlineCountsBeforeTheWheelTicks) {
  Context root(wheel);
  // Without a tick, the cause can only come from comparing the deadline with the clock.
  Context child(root, Clock::now() - 1ms);
  EXPECT_EQ(child.cause(), Cause::kDeadlineExceeded);
  // Cancelling after the deadline keeps the deadline as the cause.
  child.cancel();
  EXPECT_EQ(child.cause(), Cause::kDeadlineExceeded);
}

TEST_F(ContextTest, ClientGoneBeforeDeadlineIsCanceledNotExpired) {
  Context root(wheel);
  Context child(root, Clock::now() + 1h);
  root.cancel();
  EXPECT_EQ(child.cause(), Cause::kCanceled);
}

TEST_F(ContextTest, WatchOnEndedContextIsToldAtNextTick) {
  Context root(wheel);
  root.cancel();
  bool told = false;
  Context::Watch watch(root, [&] { told = true; });
  // Creating the watch must not call back at once; the call comes later, from the loop.
  EXPECT_FALSE(told);
  io.run_for(100ms);
  EXPECT_TRUE(told);
}

TEST_F(ContextTest, DestroyedWatchIsNotCalled) {
  Context root(wheel);
  bool told = false;
  {
    Context::Watch watch(root, [&] { told = true; });
  }
  root.cancel();
  EXPECT_FALSE(told);
}

TEST_F(ContextTest, ChildOfEndedParentStartsEnded) {
  Context root(wheel);
  root.cancel();
  Context child(root, Clock::now() + 1h);
  EXPECT_EQ(child.cause(), Cause::kCanceled);
}

}  // namespace
}  // namespace qora
