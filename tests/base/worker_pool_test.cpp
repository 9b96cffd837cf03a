#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/loop_runner.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

// One worker held on a first piece of work while the lines fill up behind it.
class WorkerPoolLines : public ::testing::Test {
 protected:
  ~WorkerPoolLines() override {
    release_.set_value();
    for (std::future<void>& done : done_) {
      done.wait();
    }
  }

  void holdTheWorker() {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    submit("held", [&started, released = released_] {
      started.set_value();
      released.wait();
    });
    running.wait();
  }

  // Work of `line` that notes its line when it runs.
  void queue(const std::string& line) {
    submit(line, [this, line] {
      const std::lock_guard lock(mutex_);
      ran_.push_back(line);
    });
  }

  void submit(const std::string& line, std::function<void()> work) {
    auto finished = std::make_shared<std::promise<void>>();
    done_.push_back(finished->get_future());
    asio::co_spawn(
        loops_[0].io(),
        [this, line, work = std::move(work), finished]() -> Task<void> {
          Context ctx(Loop::current()->wheel());
          std::function<bool()> job = [work] {
            work();
            return true;
          };
          co_await pool_.run<bool>(ctx, line, std::move(job));
          finished->set_value();
        },
        asio::detached);
  }

  // Waits until `count` pieces of work are queued behind the held one.
  void waitForQueued(std::size_t count) {
    for (int attempt = 0; attempt < 1000 && pool_.aheadOf("nobody") < count; ++attempt) {
      std::this_thread::sleep_for(1ms);
    }
  }

  WorkerPool pool_{1, 0};
  support::RunningLoops loops_{1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::vector<std::future<void>> done_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

TEST_F(WorkerPoolLines, LinesAreServedInTurn) {
  holdTheWorker();
  for (const char* line : {"a", "a", "a", "b", "c"}) {
    queue(line);
  }
  waitForQueued(3);  // one from each line comes before a newcomer's
  // Ahead of new work: its own line, and from each other line as many as come round first.
  EXPECT_EQ(pool_.aheadOf("a"), 3U + 1 + 1);
  EXPECT_EQ(pool_.aheadOf("b"), 1U + 2 + 1);
  EXPECT_EQ(pool_.aheadOf("d"), 3U);

  release_.set_value();
  release_ = std::promise<void>();
  for (std::future<void>& done : done_) {
    done.wait();
  }
  done_.clear();
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "c", "a", "a"}));
  EXPECT_EQ(pool_.aheadOf("a"), 0U);
}

}  // namespace
}  // namespace qora
