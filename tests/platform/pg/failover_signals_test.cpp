// What tells the pool that its server failed over, and what it does then.

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "freezable_relay.hpp"
#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

using ::testing::HasSubstr;

class FailoverSignals : public PgTest {
 protected:
  // Backends of this test's pool, told apart by application name.
  std::string backendsSQL() const {
    return "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application_ + "'";
  }
  // The test server's port, as libpq reads the test URL.
  std::string serverPort() const {
    const ConninfoHandle options(PQconninfoParse(url_.c_str(), nullptr));
    for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
      if (std::string_view(option->keyword) == "port" && option->val != nullptr) {
        return option->val;
      }
    }
    return "5432";
  }
  // Query parameters naming two loopback servers, tried in this order.
  static std::string servers(const std::string& firstPort, const std::string& secondPort) {
    return "host=127.0.0.1,127.0.0.1&port=" + firstPort + "," + secondPort;
  }
  std::uint16_t serverPortNumber() const {
    return static_cast<std::uint16_t>(std::stoi(serverPort()));
  }

  std::string application_ = uniqueName("qora_failover_test");
};

TEST_F(FailoverSignals, ReadOnlyAnswerDropsTheConnectionAndTheIdleOnesToItsServer) {
  open("pool_max_conns=2&application_name=" + application_);
  AdminSession admin(url_);
  const std::string sequence = uniqueName("failover_seq");
  admin.exec("CREATE SEQUENCE " + sequence);
  const OwnedStatement busy("busy", "SELECT pg_backend_pid(), pg_sleep(0.1)");
  for (const Outcome& outcome : runConcurrently({busy.view(), 10s}, 2)) {
    ASSERT_TRUE(outcome.row) << outcome.row.error().message();
  }
  ASSERT_EQ(admin.waitFor(backendsSQL(), "2", 2s), "2");

  // The connection used last now behaves as one to a demoted primary or a standby would.
  const OwnedStatement readOnly("read_only",
                                "SELECT set_config('default_transaction_read_only', 'on', false)");
  ASSERT_TRUE(query(readOnly.view()));
  const OwnedStatement next("next", "SELECT nextval('" + sequence + "')");
  const auto refused = query(next.view());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("SQLSTATE 25006"));

  // Neither it nor its idle neighbour serves again; a new connection prepares afresh.
  EXPECT_EQ(admin.waitFor(backendsSQL(), "0", 2s), "0");
  const auto written = query(next.view());
  EXPECT_TRUE(written) << written.error().message();
  admin.exec("DROP SEQUENCE " + sequence);
}

TEST_F(FailoverSignals, ServerThatDoesNotAnswerIsPassedOverForTheNext) {
  const SilentListener silent;
  // libpq alone would wait on the silent server until the caller's deadline.
  open("connect_timeout=2&host=127.0.0.1,127.0.0.1&port=" + std::to_string(silent.port()) + "," +
       serverPort());
  const Clock::time_point started = Clock::now();
  const Error failed = ping(10s);
  const Clock::duration took = Clock::now() - started;
  EXPECT_FALSE(failed) << failed.message();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(FailoverSignals, EveryServerSilentEndsWithTheTimeout) {
  const SilentListener first;
  const SilentListener second;
  open("connect_timeout=2&host=127.0.0.1,127.0.0.1&port=" + std::to_string(first.port()) + "," +
       std::to_string(second.port()));
  const Clock::time_point started = Clock::now();
  const Error failed = ping(10s);
  const Clock::duration took = Clock::now() - started;
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), "connect: timeout expired");
  // Each server had its own two seconds.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 7s);
}

// The relay stands for a primary whose processes froze: its kernel still takes every byte, so
// statements on it never end by themselves. The test server behind it, second in the list, stands
// for the standby promoted meanwhile.
TEST_F(FailoverSignals, StatementsOnAFrozenServerEndOnceWaitingCallersFindTheNext) {
  FreezableRelay relay(serverPortNumber());
  open("pool_max_conns=2&application_name=" + application_ + "&" +
       servers(std::to_string(relay.port()), serverPort()));
  const OwnedStatement busy("busy", "SELECT pg_backend_pid(), pg_sleep(0.1)");
  for (const Outcome& outcome : runConcurrently({busy.view(), 10s}, 2)) {
    ASSERT_TRUE(outcome.row) << outcome.row.error().message();
  }
  AdminSession admin(url_);
  ASSERT_EQ(admin.waitFor(backendsSQL(), "2", 2s), "2");

  const OwnedStatement slow("slow", "SELECT pg_sleep(1)");
  auto stuck = start({{slow.view(), 20s}, {slow.view(), 20s}});
  std::this_thread::sleep_for(300ms);
  relay.freeze();
  const Clock::time_point frozen = Clock::now();
  const OwnedStatement one("one", "SELECT 1");
  auto waiting = start({{one.view(), 20s}, {one.view(), 20s}, {one.view(), 20s}});

  for (auto& future : stuck) {
    const Outcome outcome = future.get();
    ASSERT_FALSE(outcome.row);
    EXPECT_THAT(outcome.row.error().message(),
                HasSubstr("given up: new connections reach 127.0.0.1:" + serverPort()));
  }
  for (auto& future : waiting) {
    const Outcome outcome = future.get();
    EXPECT_TRUE(outcome.row) << outcome.row.error().message();
  }
  // A connect timeout (1 s) without a connection coming back, another to pass the frozen
  // server over, then a connection to the next; not the callers' 20 s.
  EXPECT_LT(Clock::now() - frozen, 6s);
}

TEST_F(FailoverSignals, EveryLoopLeavesTheFrozenServerOnceOneReachesTheNext) {
  FreezableRelay relay(serverPortNumber());
  // One connection on each of two loops.
  open("pool_max_conns=2&" + servers(std::to_string(relay.port()), serverPort()), 2);
  const Error warmed = ping(5s, 1);
  ASSERT_FALSE(warmed) << warmed.message();
  const OwnedStatement slow("slow", "SELECT pg_sleep(1)");
  auto stuck = std::async(std::launch::async, [&] { return query(slow.view(), {}, 20s, 1); });
  std::this_thread::sleep_for(300ms);
  relay.freeze();
  const Clock::time_point frozen = Clock::now();

  // The first connection of loop 0 passes the frozen server over; loop 1 has no caller waiting
  // and would otherwise hold its statement for 20 s.
  const Error pinged = ping(10s, 0);
  EXPECT_FALSE(pinged) << pinged.message();
  const Result<Row> row = stuck.get();
  ASSERT_FALSE(row);
  EXPECT_THAT(row.error().message(), HasSubstr("given up"));
  EXPECT_LT(Clock::now() - frozen, 4s);
}

TEST_F(FailoverSignals, LookingForTheNextServerLeavesAnAnsweringOneAlone) {
  const SilentListener silent;
  open("pool_max_conns=1&" + servers(serverPort(), std::to_string(silent.port())));
  // The second caller waits longer than a connect timeout: the pool looks for the primary,
  // finds the same server and must leave the statement under way on it alone.
  const OwnedStatement slow("slow", "SELECT pg_sleep(2.5)");
  const OwnedStatement one("one", "SELECT 1");
  for (auto& future : start({{slow.view(), 10s}, {one.view(), 10s}})) {
    const Outcome outcome = future.get();
    EXPECT_TRUE(outcome.row) << outcome.row.error().message();
  }
}

}  // namespace
}  // namespace qora::pg::support
