#include "base/timer_wheel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = TimerWheel::Clock;

// A wheel on a loop of its own, and the ids of the callbacks it fired, in order.
class TimerWheels : public ::testing::Test {
 protected:
  auto callback(int id) {
    return [this, id] { fired.push_back(id); };
  }

  asio::io_context io;
  TimerWheel wheel{io};
  std::vector<int> fired;
};

TEST_F(TimerWheels, FiresInDeadlineOrderAndStopsTicking) {
  TimerWheel::Callback late(callback(2));
  TimerWheel::Callback early(callback(1));
  TimerWheel::Callback past(callback(0));
  const auto start = Clock::now();
  wheel.schedule(late, start + 80ms);
  wheel.schedule(early, start + 30ms);
  wheel.schedule(past, start - 1s);
  io.run();  // returns once nothing is scheduled: the wheel stops its timer
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_EQ(wheel.size(), 0u);
}

TEST_F(TimerWheels, CancelAndRescheduleAndCancelFromCallback) {
  TimerWheel::Callback cancelled(callback(1));
  TimerWheel::Callback moved(callback(2));
  TimerWheel::Callback victim(callback(3));
  auto killer = [&] {
    fired.push_back(4);
    victim.cancel();  // due in the same tick, must not fire
  };
  TimerWheel::Callback killerEntry(killer);
  const auto start = Clock::now();
  wheel.schedule(cancelled, start + 20ms);
  wheel.schedule(moved, start + 20ms);
  wheel.schedule(killerEntry, start + 40ms);
  wheel.schedule(victim, start + 40ms);
  cancelled.cancel();
  wheel.schedule(moved, start + 60ms);
  io.run();
  EXPECT_EQ(fired, (std::vector<int>{4, 2}));
}

TEST_F(TimerWheels, EntryBeyondHorizonWaitsItsTurn) {
  TimerWheel::Callback far(callback(1));
  TimerWheel::Callback near(callback(2));
  wheel.schedule(far, Clock::now() + 200s);
  wheel.schedule(near, Clock::now() + 20ms);
  io.run_for(300ms);
  EXPECT_EQ(fired, (std::vector<int>{2}));
  EXPECT_TRUE(far.scheduled());
}

}  // namespace
}  // namespace qora
