/*
 * Floods a hasher that has one worker with comparisons and checks that those with no chance of
 * meeting their deadline are refused quickly. Each comparison runs as a coroutine on one loop, and
 * its outcome returns to the test thread through a promise.
 */
#include "httpapi/password_hasher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/loop_runner.hpp"

namespace qora::httpapi {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

struct Compared {
  Result<PasswordHasher::Match> match;
  Clock::duration took;
};

Task<std::optional<Compared>> compareWithin(PasswordHasher& hasher, std::string stored,
                                            Clock::duration timeout) {
  // Takes the wheel of the current loop, so this has to run on a loop's own thread.
  Context root(Loop::current()->wheel());
  Context ctx(root, Clock::now() + timeout);
  const Clock::time_point started = Clock::now();
  auto match = co_await hasher.compare(ctx, "client", "wrong-password", std::move(stored));
  co_return Compared{std::move(match), Clock::now() - started};
}

TEST(PasswordHasher, WorkThatCouldNotStartBeforeItsDeadlineIsRefusedAtOnce) {
  qora::support::RunningLoops loops(1);
  PasswordHasher hasher(1);
  const std::string stored = *bcrypt::hash("right-password", 10);
  // One worker, about 50 ms a comparison, ten at once, each allowed 300 ms: the first few are
  // done in time, the others could not be.
  std::vector<std::future<std::optional<Compared>>> pending;
  for (int i = 0; i < 10; ++i) {
    auto promise = std::make_shared<std::promise<std::optional<Compared>>>();
    pending.push_back(promise->get_future());
    // If the coroutine throws, the handler receives an empty optional, which the ASSERT_TRUE below
    // catches. The exception itself is ignored.
    asio::co_spawn(loops[0].io(), compareWithin(hasher, stored, 300ms),
                   [promise](const std::exception_ptr&, std::optional<Compared> compared) {
                     promise->set_value(std::move(compared));
                   });
  }
  int compared = 0;
  int refused = 0;
  for (auto& future : pending) {
    const std::optional<Compared> outcome = future.get();
    ASSERT_TRUE(outcome);
    if (outcome->match) {
      EXPECT_EQ(*outcome->match, PasswordHasher::Match::kNo);
      ++compared;
    } else {
      // Told at once, not after the deadline.
      EXPECT_EQ(outcome->match.error(), PasswordHasher::ErrOverloaded());
      EXPECT_LT(outcome->took, 100ms);
      ++refused;
    }
  }
  EXPECT_GE(compared, 1);
  // Ten comparisons need about 500 ms and 300 ms hold about six, which leaves four to refuse;
  // asking for three allows for timing.
  EXPECT_GE(refused, 3);
  EXPECT_EQ(compared + refused, 10);
}

}  // namespace
}  // namespace qora::httpapi
