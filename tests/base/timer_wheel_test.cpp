/*
 * Checks the order in which the wheel fires, cancelling and moving entries, and deadlines far
 * ahead, all on real time. Callbacks note their ids in a Recorder, so one comparison shows both
 * which fired and in what order.
 */
#include "base/timer_wheel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = TimerWheel::Clock;

// The callbacks keep a pointer to the recorder, so it must outlive them.
struct Recorder {
  std::vector<int> fired;
  auto callback(int id) {
    return [this, id] { fired.push_back(id); };
  }
};

TEST(TimerWheel, FiresInDeadlineOrderAndStopsTicking) {
  asio::io_context io;
  TimerWheel wheel(io);
  Recorder rec;
  TimerWheel::Callback late(rec.callback(2));
  TimerWheel::Callback early(rec.callback(1));
  TimerWheel::Callback past(rec.callback(0));
  const auto start = Clock::now();
  // Scheduled out of order on purpose; the ids follow the deadlines. The one already past must
  // still fire, and first.
  wheel.schedule(late, start + 80ms);
  wheel.schedule(early, start + 30ms);
  wheel.schedule(past, start - 1s);
  io.run();  // returns once nothing is scheduled: the wheel stops its timer
  EXPECT_EQ(rec.fired, (std::vector<int>{0, 1, 2}));
  // Only a lower bound is tested, as a busy machine can delay a tick.
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_EQ(wheel.size(), 0u);
}

TEST(TimerWheel, CancelAndRescheduleAndCancelFromCallback) {
  asio::io_context io;
  TimerWheel wheel(io);
  Recorder rec;
  TimerWheel::Callback cancelled(rec.callback(1));
  TimerWheel::Callback moved(rec.callback(2));
  TimerWheel::Callback victim(rec.callback(3));
  auto killer = [&] {
    rec.fired.push_back(4);
    victim.cancel();  // due in the same tick, must not fire
  };
  TimerWheel::Callback killerEntry(killer);
  const auto start = Clock::now();
  wheel.schedule(cancelled, start + 20ms);
  wheel.schedule(moved, start + 20ms);
  wheel.schedule(killerEntry, start + 40ms);
  // Same deadline as the killer but scheduled after it; the test relies on the killer running
  // first.
  wheel.schedule(victim, start + 40ms);
  cancelled.cancel();
  // Scheduling an entry again moves it: id 2 fires once, after the killer at 40 ms, and not at 20
  // ms.
  wheel.schedule(moved, start + 60ms);
  io.run();
  EXPECT_EQ(rec.fired, (std::vector<int>{4, 2}));
}

TEST(TimerWheel, EntryBeyondHorizonWaitsItsTurn) {
  asio::io_context io;
  TimerWheel wheel(io);
  Recorder rec;
  TimerWheel::Callback far(rec.callback(1));
  TimerWheel::Callback near(rec.callback(2));
  wheel.schedule(far, Clock::now() + 200s);
  wheel.schedule(near, Clock::now() + 20ms);
  // The far entry keeps the loop busy, so a plain run() would last 200 s.
  io.run_for(300ms);
  EXPECT_EQ(rec.fired, (std::vector<int>{2}));
  EXPECT_TRUE(far.scheduled());
}

}  // namespace
}  // namespace qora
