/*
 * Runs pools with small limits against a real server and checks what callers get when deadlines,
 * the connection limit, closing or age take connections away. Settings reach a pool as URL
 * parameters, statements run on the database's loops, and the test's thread blocks on their
 * outcomes. What the server sees is asked through a separate admin session, by a marker in the
 * statement's text or by application name. Those checks poll, because the server may catch up a
 * little after the caller has its answer.
 */
#include <set>
#include <thread>

#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

// The context lives in this coroutine's frame, so it stays valid until the ping has ended. `db`
// and `wheel` are references and must outlive the run of the loop.
Task<Error> pingWith(Database& db, TimerWheel& wheel) {
  Context ctx(wheel);
  const Error failed = co_await db.ping(ctx);
  co_return failed;
}

class Pool : public PgTest {
 protected:
  // Backends of this test's pool, told apart by application name.
  std::string backendsSQL() const {
    return "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application_ + "'";
  }
  // Made anew for each test, so the count leaves out other tests' backends and the admin session.
  // It works only where open() is given this application_name.
  std::string application_ = uniqueName("qora_pool_test");
};

TEST_F(Pool, DeadlineCancelsTheStatementOnTheServer) {
  open();
  const std::string marker = uniqueName("sleeper");
  const OwnedStatement sleep("sleep", "SELECT pg_sleep(5) /* " + marker + " */");
  const Clock::time_point started = Clock::now();
  const auto row = query(sleep.view(), {}, 200ms);
  // The sleep takes 5 s, so an answer within 1 s shows that the 200 ms deadline ended the call.
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(ErrDeadlineExceeded())) << row.error().message();
  EXPECT_EQ(row.error().message(), "run statement sleep: context deadline exceeded");

  // Left alone, the backend would sleep for five seconds.
  AdminSession admin(url_);
  EXPECT_EQ(admin.waitFor(runningWith(marker), "0", 2s), "0");
  // The abandoned connection is gone; the pool opens another.
  const Error failed = ping();
  EXPECT_FALSE(failed) << failed.message();
}

TEST_F(Pool, NeverMoreConnectionsThanTheLimit) {
  open("pool_max_conns=2");
  // Column 0 names the server process that ran the statement; the sleep keeps a connection busy so
  // that the other callers need a second one.
  const OwnedStatement busy("busy", "SELECT pg_backend_pid(), pg_sleep(0.1)");
  const Clock::time_point started = Clock::now();
  const auto outcomes = runConcurrently({busy.view(), 10s}, 8);
  std::set<std::int64_t> backends;
  for (const Outcome& outcome : outcomes) {
    ASSERT_TRUE(outcome.row) << outcome.row.error().message();
    backends.insert(*outcome.row->int64(0));
  }
  // The set folds repeats: three backends would break the limit, one would mean the second
  // connection was never opened.
  EXPECT_EQ(backends.size(), 2u);
  // Eight statements of 0.1 s, two at a time.
  EXPECT_GE(Clock::now() - started, 400ms);
}

TEST_F(Pool, CallersBeyondTheWaitingCapFailAtOnce) {
  open("pool_max_conns=1");
  const OwnedStatement one("one", "SELECT 1");
  // One caller opens the only connection, 256 wait in line, the last is turned away.
  const auto outcomes = runConcurrently({one.view(), 10s}, 258);
  int failures = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].row) {
      ++failures;
      // Jobs start in order, so the one that finds the line full has to be index 257.
      EXPECT_EQ(i, outcomes.size() - 1);
      EXPECT_EQ(outcomes[i].row.error().message(),
                "connection pool exhausted: 256 callers are already waiting");
      EXPECT_LT(outcomes[i].took, 50ms);
    }
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(Pool, WaitingForAConnectionEndsWithTheContext) {
  open("pool_max_conns=1");
  const OwnedStatement slow("slow", "SELECT pg_sleep(0.5)");
  const OwnedStatement one("one", "SELECT 1");
  // The slow job goes first and takes the only connection, leaving the second to wait in line
  // until its own 100 ms are over.
  auto futures = start({{slow.view(), 10s}, {one.view(), 100ms}});
  const Outcome waited = futures[1].get();
  ASSERT_FALSE(waited.row);
  EXPECT_TRUE(waited.row.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(waited.row.error().message(),
            "wait for a pooled connection: context deadline exceeded");
  // 400 ms lies between the 100 ms deadline and the 500 ms sleep, so the caller cannot have waited
  // for the slow statement.
  EXPECT_LT(waited.took, 400ms);
  // The slow statement went on undisturbed and gave its connection back.
  const Outcome slowOutcome = futures[0].get();
  EXPECT_TRUE(slowOutcome.row) << slowOutcome.row.error().message();
  const auto again = query(one.view());
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(Pool, MinimumOpenedInTheBackgroundAndCloseFinishesThem) {
  // The maximum of 4 leaves room for more, so a count of 2 comes from the minimum and not from the
  // limit.
  open("pool_min_conns=2&pool_max_conns=4&application_name=" + application_);
  AdminSession admin(url_);
  // Without a single call, the upkeep opens the minimum.
  EXPECT_EQ(admin.waitFor(backendsSQL(), "2", 5s), "2");

  close();
  EXPECT_EQ(admin.waitFor(backendsSQL(), "0", 2s), "0");
  const OwnedStatement one("one", "SELECT 1");
  const auto row = query(one.view());
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), ErrClosed());
  EXPECT_EQ(ping(), ErrClosed());
  close();  // a second close is harmless
}

TEST_F(Pool, CloseInterruptsRunningStatementsAndWaitingCallers) {
  open("pool_max_conns=1&application_name=" + application_);
  const std::string marker = uniqueName("long");
  const OwnedStatement sleep("sleep", "SELECT pg_sleep(5) /* " + marker + " */");
  const OwnedStatement one("one", "SELECT 1");
  // With one connection, the first job runs on the server and the second waits in line, so close()
  // meets both kinds of caller.
  auto futures = start({{sleep.view(), 10s}, {one.view(), 10s}});
  AdminSession admin(url_);
  const std::string running = runningWith(marker);
  // Closing before the statement shows up on the server would leave its cancellation untested.
  ASSERT_EQ(admin.waitFor(running, "1", 5s), "1");

  const Clock::time_point started = Clock::now();
  close();
  EXPECT_LT(Clock::now() - started, 1s);
  for (auto& future : futures) {
    const Outcome outcome = future.get();
    ASSERT_FALSE(outcome.row);
    EXPECT_EQ(outcome.row.error(), ErrClosed());
  }
  EXPECT_EQ(admin.waitFor(running, "0", 2s), "0");
  EXPECT_EQ(admin.waitFor(backendsSQL(), "0", 2s), "0");
}

TEST_F(Pool, IdleAndOldConnectionsAreRetired) {
  open("pool_max_conn_idle_time=200ms&pool_health_check_period=50ms&application_name=" +
       application_);
  const OwnedStatement pid("pid", "SELECT pg_backend_pid()");
  ASSERT_TRUE(query(pid.view()));
  AdminSession admin(url_);
  EXPECT_EQ(admin.waitFor(backendsSQL(), "0", 2s), "0");
  close();

  // Even with all 50 ms of jitter on top, a connection's life ends at 350 ms, which the 400 ms
  // sleep below outlasts.
  open("pool_max_conn_lifetime=300ms&pool_max_conn_lifetime_jitter=50ms");
  const auto first = query(pid.view());
  ASSERT_TRUE(first) << first.error().message();
  const auto soon = query(pid.view());
  ASSERT_TRUE(soon) << soon.error().message();
  // The same backend twice shows that a connection is reused while young, which gives the later
  // change of backend its meaning.
  EXPECT_EQ(*soon->int64(0), *first->int64(0));
  std::this_thread::sleep_for(400ms);
  const auto later = query(pid.view());
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_NE(*later->int64(0), *first->int64(0));
}

TEST_F(Pool, EveryLoopHasItsOwnConnections) {
  open("pool_max_conns=2", 2);
  const OwnedStatement pid("pid", "SELECT pg_backend_pid()");
  const auto onFirst = query(pid.view(), {}, 5s, 0);
  const auto onSecond = query(pid.view(), {}, 5s, 1);
  const auto onFirstAgain = query(pid.view(), {}, 5s, 0);
  ASSERT_TRUE(onFirst && onSecond && onFirstAgain);
  EXPECT_NE(*onFirst->int64(0), *onSecond->int64(0));
  EXPECT_EQ(*onFirst->int64(0), *onFirstAgain->int64(0));

  // A thread that is none of the loops has no share.
  asio::io_context elsewhere;
  // Declared after the io_context it refers to, so it is destroyed first.
  TimerWheel wheel(elsewhere);
  Error outside;
  asio::co_spawn(elsewhere, pingWith(*db_, wheel),
                 [&](const std::exception_ptr&, Error failed) { outside = std::move(failed); });
  // Returns once the coroutine has finished, so `outside` is set by the time it is read, on this
  // same thread.
  elsewhere.run();
  EXPECT_EQ(outside.message(), "ping called outside the database's loops");
}

}  // namespace
}  // namespace qora::pg::support
