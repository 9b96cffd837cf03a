#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "platform/pg/database.hpp"
#include "platform/pg/libpq_handles.hpp"
#include "support/loop_runner.hpp"

namespace qora::pg::support {

using Clock = Context::Clock;
using namespace std::chrono_literals;

// A name no other test run uses, for tables, types and statements.
std::string uniqueName(std::string_view prefix);

// `url` with `params` ("a=1&b=2") added to its query.
std::string withParams(const std::string& url, std::string_view params);

// A statement that owns its texts.
struct OwnedStatement {
  OwnedStatement(std::string statementName, std::string statementSQL, bool isQuick = false)
      : name(std::move(statementName)), sql(std::move(statementSQL)), quick(isQuick) {}
  Statement view() const { return {name, sql, quick}; }

  std::string name;
  std::string sql;
  bool quick;
};

// A plain blocking session on the test's own thread (never a loop), for setting up and
// looking at the server from the side.
class AdminSession {
 public:
  explicit AdminSession(const std::string& url);
  // Runs `sql` and returns the first column of the first row ("" when there is none); a
  // failure fails the test.
  std::string exec(const std::string& sql);
  // Polls `sql` until it yields `expected` or `timeout` passes; returns the last value.
  std::string waitFor(const std::string& sql, const std::string& expected, Clock::duration timeout);

 private:
  ConnHandle conn_;
};

// The query that counts the other sessions' running statements whose text holds `marker`.
std::string runningWith(const std::string& marker);

// A listener that accepts nothing and says nothing: a connect to it waits for the server's
// first message forever.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string portParam() const { return "port=" + std::to_string(port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// Runs a statement on the calling loop with a deadline `timeout` from now.
Task<Result<Row>> timedQuery(Database& db, Statement statement, std::vector<std::string> params,
                             Clock::duration timeout);

// A statement to run with a deadline on one of the loops, and what came of it.
struct Job {
  Statement statement;
  Clock::duration timeout;
  unsigned loop = 0;
  std::vector<std::string> params = {};
};
struct Outcome {
  Result<Row> row;
  Clock::duration took;
  Clock::time_point finished;
};

// One of several statements sent together, with its parameters.
struct Piped {
  Statement statement;
  std::vector<std::string> params;
};

// A database on loops of its own, against the server the test command provides.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the database on `loopCount` loops with `params` added to the test URL.
  void open(std::string_view params = {}, unsigned loopCount = 1, PoolMetrics metrics = {});
  void close();

  Result<Row> query(const Statement& statement, std::vector<std::string> params = {},
                    Clock::duration timeout = 10s, unsigned loop = 0);
  Error ping(Clock::duration timeout = 5s, unsigned loop = 0);
  // Runs `queries` together (Database::queryRows) on `loop`.
  std::vector<Result<Row>> queryTogether(const std::vector<Piped>& queries,
                                         Clock::duration timeout = 10s, unsigned loop = 0);

  // Starts every job at once, in order, each on its loop.
  std::vector<std::future<Outcome>> start(const std::vector<Job>& jobs);
  // Runs `count` copies of `job` at once and waits for them all.
  std::vector<Outcome> runConcurrently(const Job& job, int count);

  std::string url_;
  std::unique_ptr<qora::support::RunningLoops> loops_;
  std::unique_ptr<Database> db_;
};

}  // namespace qora::pg::support
