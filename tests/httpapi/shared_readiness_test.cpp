#include "httpapi/shared_readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "support/loop_runner.hpp"

namespace qora::httpapi {
namespace {

using namespace std::chrono_literals;

// A check that takes 200 ms on the loop that runs it and counts its runs.
struct SlowCheck {
  std::atomic<int> runs{0};
  Error answer = Error::New("database: down");

  Readiness readiness() {
    return [this](Context&) -> Task<Error> {
      ++runs;
      asio::steady_timer timer(Loop::current()->io(), 200ms);
      co_await timer.async_wait(kAwaitTuple);
      co_return answer;
    };
  }
};

std::vector<Error> checkAtOnce(qora::support::RunningLoops& loops, unsigned loopCount,
                               SharedReadiness& shared, int perLoop) {
  std::vector<std::future<Error>> futures;
  for (unsigned loop = 0; loop < loopCount; ++loop) {
    for (int i = 0; i < perLoop; ++i) {
      futures.push_back(std::async(std::launch::async, [&loops, &shared, loop] {
        return qora::support::runOn(loops[loop], [&shared] { return shared.check(); });
      }));
    }
  }
  std::vector<Error> answers;
  for (auto& future : futures) {
    answers.push_back(future.get());
  }
  return answers;
}

TEST(SharedReadiness, RequestsAskingAtOnceOnAnyLoopShareOneCheck) {
  qora::support::RunningLoops loops(4);
  SlowCheck check;
  // Fresh for long enough that a request starting late still finds the first answer.
  SharedReadiness shared(check.readiness(), 1s);
  for (const Error& answer : checkAtOnce(loops, 4, shared, 10)) {
    EXPECT_EQ(answer, check.answer);
  }
  EXPECT_EQ(check.runs.load(), 1);

  // An answer older than the freshness is not reused.
  std::this_thread::sleep_for(1100ms);
  check.answer = Error();
  for (const Error& answer : checkAtOnce(loops, 2, shared, 3)) {
    EXPECT_FALSE(answer) << answer.message();
  }
  EXPECT_EQ(check.runs.load(), 2);
}

}  // namespace
}  // namespace qora::httpapi
