#include "pg_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace qora::pg::support {

// Process id and clock keep concurrent and successive runs apart; the counter separates names made
// in one process even when the clock reads the same, as in x_812_123456789_1 and
// x_812_123456789_2.
std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(Clock::now().time_since_epoch().count() % 1'000'000'000) + "_" +
         std::to_string(++counter);
}

std::string withParams(const std::string& url, std::string_view params) {
  if (params.empty()) {
    return url;
  }
  // A URL without a query gets "?a=1", one that already has a query gets "&a=1".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(params);
}

AdminSession::AdminSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
}

std::string AdminSession::exec(const std::string& sql) {
  const Row::ResultHandle result(PQexec(conn_.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
      << sql << ": " << PQresultErrorMessage(result.get());
  // A command such as CREATE SEQUENCE succeeds without rows, so it gives "" just as an empty
  // result does.
  if (status != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) {
    return {};
  }
  return PQgetvalue(result.get(), 0, 0);
}

// The statement runs at least once, even with a zero timeout, and the deadline is checked only
// between polls, so the call can outlast it by a 50 ms pause and one more query. Returning the
// last value lets a failed comparison show what the server really said.
std::string AdminSession::waitFor(const std::string& sql, const std::string& expected,
                                  Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string value = exec(sql);
  while (value != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    value = exec(sql);
  }
  return value;
}

std::string runningWith(const std::string& marker) {
  return "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
         "pid <> pg_backend_pid() AND query LIKE '%" +
         marker + "%'";
}

Task<Result<Row>> timedQuery(Database& db, Statement statement, std::vector<std::string> params,
                             Clock::duration timeout) {
  Context root(Loop::current()->wheel());
  Context ctx(root, Clock::now() + timeout);
  // The views point into params, which the coroutine takes by value so that the texts live in its
  // frame until the query is done.
  const std::vector<std::string_view> views(params.begin(), params.end());
  auto row = co_await db.queryRow(ctx, statement, views);
  co_return row;
}

namespace {

// co_spawn hands a default-constructed value to its handler when the task throws, which
// Result has not: the loop-side tasks return optionals.
Task<std::optional<Result<Row>>> optionalQuery(Database& db, Statement statement,
                                               std::vector<std::string> params,
                                               Clock::duration timeout) {
  auto row = co_await timedQuery(db, statement, std::move(params), timeout);
  co_return std::optional(std::move(row));
}

Task<std::optional<Outcome>> measuredQuery(Database& db, Statement statement,
                                           std::vector<std::string> params,
                                           Clock::duration timeout) {
  const Clock::time_point started = Clock::now();
  auto row = co_await timedQuery(db, statement, std::move(params), timeout);
  const Clock::time_point finished = Clock::now();
  co_return Outcome{std::move(row), finished - started, finished};
}

Task<Error> timedPing(Database& db, Clock::duration timeout) {
  Context root(Loop::current()->wheel());
  Context ctx(root, Clock::now() + timeout);
  const Error failed = co_await db.ping(ctx);
  co_return failed;
}

}  // namespace

// A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without a URL.
void PgTest::SetUp() {
  const char* url = std::getenv("QORA_TEST_DATABASE_URL");
  ASSERT_NE(url, nullptr) << "QORA_TEST_DATABASE_URL is not set: run the pg tests through the "
                             "project's test command, which starts a PostgreSQL for them";
  url_ = url;
}

// The database goes before the loops it was opened on, because its connections are served by them.
void PgTest::TearDown() {
  close();
  db_.reset();
  loops_.reset();
}

void PgTest::open(std::string_view params, unsigned loopCount, PoolMetrics metrics) {
  loops_ = std::make_unique<qora::support::RunningLoops>(loopCount);
  auto opened = Database::Open(loops_->group(), withParams(url_, params), metrics);
  ASSERT_TRUE(opened) << opened.error().message();
  db_ = std::move(*opened);
}

void PgTest::close() {
  if (db_) {
    db_->close();
  }
}

Result<Row> PgTest::query(const Statement& statement, std::vector<std::string> params,
                          Clock::duration timeout, unsigned loop) {
  auto row = qora::support::runOn(
      (*loops_)[loop], [&] { return optionalQuery(*db_, statement, std::move(params), timeout); });
  return std::move(*row);
}

std::vector<Result<Row>> PgTest::queryTogether(const std::vector<Piped>& queries,
                                               Clock::duration timeout, unsigned loop) {
  std::vector<std::vector<std::string_view>> params;
  std::vector<Query> piped;
  for (const Piped& query : queries) {
    params.emplace_back(query.params.begin(), query.params.end());
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    piped.push_back({&queries[i].statement, params[i]});
  }
  return qora::support::runOn((*loops_)[loop], [&]() -> Task<std::vector<Result<Row>>> {
    Context root(Loop::current()->wheel());
    Context ctx(root, Clock::now() + timeout);
    auto rows = co_await db_->queryRows(ctx, piped);
    co_return rows;
  });
}

Error PgTest::ping(Clock::duration timeout, unsigned loop) {
  return qora::support::runOn((*loops_)[loop], [&] { return timedPing(*db_, timeout); });
}

std::vector<std::future<Outcome>> PgTest::start(const std::vector<Job>& jobs) {
  auto promises = std::make_shared<std::vector<std::promise<Outcome>>>(jobs.size());
  std::vector<std::future<Outcome>> futures;
  for (auto& promise : *promises) {
    futures.push_back(promise.get_future());
  }
  // Posted in order, the tasks of one loop start in order before any of them can finish.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Loop& loop = (*loops_)[jobs[i].loop];
    asio::post(loop.io(), [&loop, db = db_.get(), job = jobs[i], promises, i] {
      asio::co_spawn(
          loop.io(), measuredQuery(*db, job.statement, job.params, job.timeout),
          [promises, i](const std::exception_ptr& failure, std::optional<Outcome> outcome) {
            if (outcome) {
              (*promises)[i].set_value(std::move(*outcome));
            } else {
              (*promises)[i].set_exception(failure);
            }
          });
    });
  }
  return futures;
}

// Outcomes come back in the order of starting, not of finishing, so index i always belongs to the
// i-th copy.
std::vector<Outcome> PgTest::runConcurrently(const Job& job, int count) {
  std::vector<Outcome> outcomes;
  for (auto& future : start(std::vector<Job>(static_cast<std::size_t>(count), job))) {
    outcomes.push_back(future.get());
  }
  return outcomes;
}

}  // namespace qora::pg::support
