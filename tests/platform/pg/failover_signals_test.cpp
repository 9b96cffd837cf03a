// What tells the pool that its server failed over, and what it does then.

#include <gmock/gmock.h>

#include "pg_fixture.hpp"

namespace qora::pg::testing {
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

}  // namespace
}  // namespace qora::pg::testing
