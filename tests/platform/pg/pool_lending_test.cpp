#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

constexpr unsigned kLoops = 8;

// Eight loops with one connection each: any statement held on a lock ties up a whole shard.
class Lending : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    open("pool_max_conns=" + std::to_string(kLoops), kLoops);
    admin_ = std::make_unique<AdminSession>(url_);
  }

  // An advisory lock key of this test alone.
  std::int64_t lockKey(int n) const { return (static_cast<std::int64_t>(getpid()) << 8) + n; }

  // A statement that waits until the admin session lets go of lock `n`.
  OwnedStatement heldOn(int n) const {
    return OwnedStatement("held_" + std::to_string(n),
                          "SELECT pg_advisory_xact_lock(" + std::to_string(lockKey(n)) + ")");
  }

  std::string waitingOnLocks() const {
    return "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
           "((classid::bigint << 32) | objid::bigint) BETWEEN " +
           std::to_string(lockKey(0)) + " AND " + std::to_string(lockKey(255));
  }

  std::unique_ptr<AdminSession> admin_;
  const OwnedStatement one_{"one", "SELECT 1"};
};

Clock::duration slowest(const std::vector<Outcome>& outcomes) {
  Clock::duration most{};
  for (const Outcome& outcome : outcomes) {
    most = std::max(most, outcome.took);
  }
  return most;
}

std::vector<Outcome> collect(std::vector<std::future<Outcome>>& futures) {
  std::vector<Outcome> outcomes;
  for (auto& future : futures) {
    outcomes.push_back(future.get());
  }
  return outcomes;
}

TEST_F(Lending, StatementsHeldOnLocksDelayNothingWhileAConnectionIsFree) {
  admin_->exec("SELECT pg_advisory_lock(" + std::to_string(lockKey(0)) + ")");
  const OwnedStatement held = heldOn(0);
  auto heldFutures = start({{held.view(), 30s, 0}, {held.view(), 30s, 1}, {held.view(), 30s, 2}});
  ASSERT_EQ(admin_->waitFor(waitingOnLocks(), "3", 5s), "3");

  // Three statements from every loop, more at once than the five free connections.
  std::vector<Job> jobs;
  for (unsigned round = 0; round < 3; ++round) {
    for (unsigned loop = 0; loop < kLoops; ++loop) {
      jobs.push_back({one_.view(), 10s, loop});
    }
  }
  auto futures = start(jobs);
  const std::vector<Outcome> outcomes = collect(futures);
  for (const Outcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.row) << outcome.row.error().message();
  }
  // All of them were served while the three still waited on the lock.
  EXPECT_EQ(admin_->exec(waitingOnLocks()), "3");
  std::cout << "slowest of " << outcomes.size() << " statements beside 3 held: "
            << std::chrono::duration<double, std::milli>(slowest(outcomes)).count() << " ms\n";

  admin_->exec("SELECT pg_advisory_unlock(" + std::to_string(lockKey(0)) + ")");
  for (const Outcome& outcome : collect(heldFutures)) {
    EXPECT_TRUE(outcome.row) << outcome.row.error().message();
  }
}

TEST_F(Lending, WithEveryConnectionHeldCallersWaitAndTheFirstFreedOneServesThemInOrder) {
  std::vector<OwnedStatement> held;
  std::vector<Job> heldJobs;
  for (unsigned loop = 0; loop < kLoops; ++loop) {
    admin_->exec("SELECT pg_advisory_lock(" + std::to_string(lockKey(static_cast<int>(loop))) +
                 ")");
    held.push_back(heldOn(static_cast<int>(loop)));
  }
  for (unsigned loop = 0; loop < kLoops; ++loop) {
    heldJobs.push_back({held[loop].view(), 30s, loop});
  }
  auto heldFutures = start(heldJobs);
  ASSERT_EQ(admin_->waitFor(waitingOnLocks(), std::to_string(kLoops), 5s), std::to_string(kLoops));

  // The whole pool is busy: a caller waits, up to its deadline.
  const auto timedOut = query(one_.view(), {}, 200ms, 3);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "wait for a pooled connection: context deadline exceeded");

  // Two callers wait on loop 0, whose own connection stays held; loop 5's comes free first.
  auto waiting = start({{one_.view(), 10s, 0}, {one_.view(), 10s, 0}});
  std::this_thread::sleep_for(100ms);
  admin_->exec("SELECT pg_advisory_unlock(" + std::to_string(lockKey(5)) + ")");
  const std::vector<Outcome> served = collect(waiting);
  ASSERT_TRUE(served[0].row) << served[0].row.error().message();
  ASSERT_TRUE(served[1].row) << served[1].row.error().message();
  EXPECT_LT(served[0].finished, served[1].finished);
  EXPECT_EQ(admin_->exec(waitingOnLocks()), std::to_string(kLoops - 1));
  EXPECT_TRUE(heldFutures[5].get().row);

  for (unsigned loop = 0; loop < kLoops; ++loop) {
    if (loop != 5) {
      admin_->exec("SELECT pg_advisory_unlock(" + std::to_string(lockKey(static_cast<int>(loop))) +
                   ")");
      EXPECT_TRUE(heldFutures[loop].get().row);
    }
  }
}

TEST_F(Lending, ACallerThatLeavesEndsItsStatementOnTheLendingLoop) {
  admin_->exec("SELECT pg_advisory_lock(" + std::to_string(lockKey(0)) + ")");
  const OwnedStatement held = heldOn(0);
  // Loop 0's connection is held; the next statement of loop 0 waits on another loop's.
  auto first = start({{held.view(), 30s, 0}});
  ASSERT_EQ(admin_->waitFor(waitingOnLocks(), "1", 5s), "1");
  const auto borrowed = query(held.view(), {}, 300ms, 0);
  ASSERT_FALSE(borrowed);
  EXPECT_TRUE(borrowed.error().Is(ErrDeadlineExceeded())) << borrowed.error().message();
  // Cancelled on the server: only the first still waits on the lock.
  EXPECT_EQ(admin_->waitFor(waitingOnLocks(), "1", 2s), "1");

  admin_->exec("SELECT pg_advisory_unlock(" + std::to_string(lockKey(0)) + ")");
  EXPECT_TRUE(first[0].get().row);
  // Every loop still reaches the database.
  for (unsigned loop = 0; loop < kLoops; ++loop) {
    EXPECT_TRUE(query(one_.view(), {}, 5s, loop)) << loop;
  }
}

}  // namespace
}  // namespace qora::pg::support
