// Several callers' quick statements on one connection: each caller gets its own answers, one that
// leaves disturbs nobody, and nothing goes behind a statement that may wait.

#include <gmock/gmock.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "freezable_relay.hpp"
#include "metrics/registry.hpp"
#include "pg_fixture.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg::support {
namespace {

using ::testing::HasSubstr;

std::vector<Outcome> collect(std::vector<std::future<Outcome>>& futures) {
  std::vector<Outcome> outcomes;
  for (auto& future : futures) {
    outcomes.push_back(future.get());
  }
  return outcomes;
}

// One connection, on one loop, that up to four callers may share.
class SharedConnection : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    admin_ = std::make_unique<AdminSession>(url_);
  }

  void openShared(std::string_view params = "pool_max_conns=1&pool_pipeline_depth=4") {
    open(params, 1, metrics_);
  }

  // The value of a series of the pool's metrics, as a scrape shows it.
  std::string series(const std::string& name) const {
    std::istringstream lines(registry_.scrape());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + " ")) {
        return line.substr(name.size() + 1);
      }
    }
    return "absent";
  }
  struct Gauges {
    std::string idle, inUse, waiters;
    bool operator==(const Gauges&) const = default;
  };
  Gauges gauges() const {
    return {series(R"(qora_db_pool_connections{state="idle"})"),
            series(R"(qora_db_pool_connections{state="in_use"})"), series("qora_db_pool_waiters")};
  }

  std::int64_t lockKey() const { return (static_cast<std::int64_t>(getpid()) << 8) + 200; }
  void lock() { admin_->exec("SELECT pg_advisory_lock(" + std::to_string(lockKey()) + ")"); }
  void unlock() { admin_->exec("SELECT pg_advisory_unlock(" + std::to_string(lockKey()) + ")"); }
  // Waits until the admin session lets go of the lock, then answers its backend; `quick` says
  // what the pool is told of it.
  OwnedStatement held(bool quick) const {
    return OwnedStatement(quick ? "held_quick" : "held",
                          "SELECT pg_backend_pid()::int8 FROM (SELECT pg_advisory_xact_lock(" +
                              std::to_string(lockKey()) + ")) AS locked",
                          quick);
  }
  // Returns once the held statement waits on the server.
  void awaitHolding() {
    ASSERT_EQ(admin_->waitFor("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT "
                              "granted AND objid = " +
                                  std::to_string(lockKey() & 0xffffffff),
                              "1", 5s),
              "1");
  }

  metrics::Registry registry_{"test"};
  const PoolMetrics metrics_ = [this] {
    const PoolMetrics defined = PoolMetrics::define(registry_);
    registry_.seal();
    return defined;
  }();
  std::unique_ptr<AdminSession> admin_;
  const OwnedStatement value_{"value", "SELECT $1::int8, pg_backend_pid()::int8", true};
  const OwnedStatement slowValue_{"slow_value", "SELECT $1::int8, pg_backend_pid()::int8", false};
};

TEST_F(SharedConnection, ManyCallersGetTheirOwnAnswersOnOneBackend) {
  for (const std::string_view settings :
       {"pool_max_conns=1&pool_pipeline_depth=8",
        "pool_max_conns=1&pool_pipeline_depth=8&pool_statement_cache=off"}) {
    open(settings);
    const auto warm = query(value_.view(), {"0"});
    ASSERT_TRUE(warm) << warm.error().message();
    std::vector<Job> jobs;
    for (int i = 1; i <= 64; ++i) {
      jobs.push_back({value_.view(), 10s, 0, {std::to_string(i)}});
    }
    auto futures = start(jobs);
    const std::vector<Outcome> outcomes = collect(futures);
    std::set<std::int64_t> backends;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_TRUE(outcomes[i].row) << settings << ": " << outcomes[i].row.error().message();
      EXPECT_EQ(*outcomes[i].row->int64(0), static_cast<std::int64_t>(i + 1)) << settings;
      backends.insert(*outcomes[i].row->int64(1));
    }
    EXPECT_EQ(backends, std::set<std::int64_t>{*warm->int64(1)}) << settings;
    close();
  }
}

TEST_F(SharedConnection, CallersShareUpToTheDepthAndTheGaugesCountOneConnection) {
  openShared();
  const OwnedStatement holder = held(true);
  ASSERT_TRUE(query(value_.view(), {"0"}));
  EXPECT_EQ(gauges(), (Gauges{"1", "0", "0"}));
  lock();
  std::vector<Job> jobs{{holder.view(), 10s}};
  for (int i = 1; i <= 4; ++i) {
    jobs.push_back({value_.view(), 10s, 0, {std::to_string(i)}});
  }
  auto futures = start(jobs);
  awaitHolding();
  // Three joined the holder: a depth of four; the fourth waits in line.
  EXPECT_EQ(gauges(), (Gauges{"0", "1", "1"}));
  unlock();
  const std::vector<Outcome> outcomes = collect(futures);
  ASSERT_TRUE(outcomes[0].row) << outcomes[0].row.error().message();
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i].row) << outcomes[i].row.error().message();
    EXPECT_EQ(*outcomes[i].row->int64(0), static_cast<std::int64_t>(i));
    EXPECT_EQ(*outcomes[i].row->int64(1), *outcomes[0].row->int64(0));
  }
  EXPECT_EQ(gauges(), (Gauges{"1", "0", "0"}));
}

TEST_F(SharedConnection, NothingGoesBehindAStatementThatMayWaitOrHasWaited) {
  struct Case {
    std::string name;
    bool holderQuick;
    Clock::duration before;  // between the holder and the caller
    bool callerQuick;
    std::string error;  // of the caller, whose deadline passes
  };
  const std::vector<Case> cases{
      {"behind a quick statement, fresh", true, 0ms, true,
       "run statement value: context deadline exceeded"},
      {"behind a statement that may wait", false, 0ms, true,
       "wait for a pooled connection: context deadline exceeded"},
      {"a statement that may wait behind a quick one", true, 0ms, false,
       "wait for a pooled connection: context deadline exceeded"},
      {"behind a quick statement waiting past the patience", true, 100ms, true,
       "wait for a pooled connection: context deadline exceeded"},
  };
  openShared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock();
    const OwnedStatement holder = held(c.holderQuick);
    const OwnedStatement& caller = c.callerQuick ? value_ : slowValue_;
    std::vector<Job> jobs{{holder.view(), 10s}};
    if (c.before == 0ms) {
      jobs.push_back({caller.view(), 300ms, 0, {"7"}});
    }
    auto futures = start(jobs);
    awaitHolding();
    if (c.before > 0ms) {
      std::this_thread::sleep_for(c.before);
      futures.push_back(std::move(start({{caller.view(), 300ms, 0, {"7"}}})[0]));
    }
    const Outcome ended = futures[1].get();
    ASSERT_FALSE(ended.row);
    EXPECT_EQ(ended.row.error().message(), c.error);
    unlock();
    const Outcome held = futures[0].get();
    EXPECT_TRUE(held.row) << held.row.error().message();
    // The caller that left behind the holder was not cancelled with it: one backend throughout.
    const auto after = query(value_.view(), {"8"});
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after->int64(1), *held.row->int64(0));
  }
}

TEST_F(SharedConnection, AQuickCallerGoesToTheLoopWhoseConnectionCarriesQuickStatements) {
  // A connection on each of two loops: loop 0's holds a statement that may wait, loop 1's a
  // quick one.
  open("pool_max_conns=2&pool_pipeline_depth=4", 2);
  lock();
  const OwnedStatement slow = held(false);
  const OwnedStatement quick = held(true);
  auto holding = start({{slow.view(), 10s, 0}, {quick.view(), 10s, 1}});
  ASSERT_EQ(admin_->waitFor("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT "
                            "granted AND objid = " +
                                std::to_string(lockKey() & 0xffffffff),
                            "2", 5s),
            "2");
  // Nothing may go behind loop 0's statement: this caller is served on loop 1's connection.
  auto joined = start({{value_.view(), 10s, 0, {"3"}}});
  std::this_thread::sleep_for(100ms);
  unlock();
  const Outcome slowHeld = holding[0].get();
  const Outcome quickHeld = holding[1].get();
  ASSERT_TRUE(slowHeld.row && quickHeld.row);
  const Outcome outcome = joined[0].get();
  ASSERT_TRUE(outcome.row) << outcome.row.error().message();
  EXPECT_EQ(*outcome.row->int64(0), 3);
  EXPECT_EQ(*outcome.row->int64(1), *quickHeld.row->int64(0));
}

TEST_F(SharedConnection, CallersLeavingMidQueueDisturbNobodyAndTheConnectionServesOn) {
  openShared();
  const OwnedStatement holder = held(true);
  lock();
  // Leaving: the second (read for the third) and the fourth (read once the third is done).
  auto futures = start({{holder.view(), 10s},
                        {value_.view(), 200ms, 0, {"1"}},
                        {value_.view(), 10s, 0, {"2"}},
                        {value_.view(), 200ms, 0, {"3"}}});
  awaitHolding();
  const Outcome first = futures[1].get();
  const Outcome third = futures[3].get();
  for (const Outcome* left : {&first, &third}) {
    ASSERT_FALSE(left->row);
    EXPECT_EQ(left->row.error().message(), "run statement value: context deadline exceeded");
    EXPECT_LT(left->took, 1s);
  }
  unlock();
  const Outcome holding = futures[0].get();
  ASSERT_TRUE(holding.row) << holding.row.error().message();  // not cancelled
  const Outcome staying = futures[2].get();
  ASSERT_TRUE(staying.row) << staying.row.error().message();
  EXPECT_EQ(*staying.row->int64(0), 2);
  // The answers owed to those who left were read and dropped: the same backend answers the next
  // caller with its own.
  for (const std::string value : {"4", "5"}) {
    const auto next = query(value_.view(), {value});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next->int64(0), std::stoi(value));
    EXPECT_EQ(*next->int64(1), *holding.row->int64(0));
  }
  EXPECT_EQ(gauges(), (Gauges{"1", "0", "0"}));
}

TEST_F(SharedConnection, AFrozenServerEndsEveryCallerOnTheConnection) {
  FreezableRelay relay(
      static_cast<std::uint16_t>(std::stoi(admin_->exec("SELECT current_setting('port')"))));
  openShared("pool_max_conns=1&pool_pipeline_depth=4&port=" + std::to_string(relay.port()));
  ASSERT_TRUE(query(value_.view(), {"0"}));
  relay.freeze();
  const Clock::time_point frozen = Clock::now();
  std::vector<Job> jobs;
  for (int i = 1; i <= 4; ++i) {
    jobs.push_back({value_.view(), 20s, 0, {std::to_string(i)}});
  }
  auto futures = start(jobs);
  for (const Outcome& outcome : collect(futures)) {
    ASSERT_FALSE(outcome.row);
    EXPECT_TRUE(outcome.row.error().Is(ErrNotAnswering())) << outcome.row.error().message();
  }
  EXPECT_LT(Clock::now() - frozen, 6s);
  relay.thaw();
}

TEST_F(SharedConnection, FollowingTheFailoverEndsEveryCallerOnTheOldServer) {
  const std::string port = admin_->exec("SELECT current_setting('port')");
  FreezableRelay relay(static_cast<std::uint16_t>(std::stoi(port)));
  // The relay stands for a primary that froze; the server behind it, second in the list, for
  // the standby promoted meanwhile.
  openShared("pool_max_conns=2&pool_pipeline_depth=4&host=127.0.0.1,127.0.0.1&port=" +
             std::to_string(relay.port()) + "," + port);
  ASSERT_TRUE(query(value_.view(), {"0"}));
  relay.freeze();
  // The first takes the connection to the frozen server, the second opens one to the next,
  // the other two join the first.
  auto futures = start({{value_.view(), 20s, 0, {"1"}},
                        {value_.view(), 20s, 0, {"2"}},
                        {value_.view(), 20s, 0, {"3"}},
                        {value_.view(), 20s, 0, {"4"}}});
  const std::vector<Outcome> outcomes = collect(futures);
  ASSERT_TRUE(outcomes[1].row) << outcomes[1].row.error().message();
  EXPECT_EQ(*outcomes[1].row->int64(0), 2);
  for (const std::size_t i : {0U, 2U, 3U}) {
    ASSERT_FALSE(outcomes[i].row) << i;
    EXPECT_THAT(outcomes[i].row.error().message(),
                HasSubstr("given up: new connections reach 127.0.0.1:" + port));
    EXPECT_LT(outcomes[i].took, 6s);
  }
  relay.thaw();
}

}  // namespace
}  // namespace qora::pg::support
