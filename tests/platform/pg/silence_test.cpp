// A server that stops answering (its processes frozen) is told from one that is only slow.

#include <gmock/gmock.h>

#include <thread>

#include "freezable_relay.hpp"
#include "pg_fixture.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg::support {
namespace {

std::uint16_t serverPortOf(const std::string& url) {
  AdminSession admin(url);
  return static_cast<std::uint16_t>(std::stoi(admin.exec("SELECT current_setting('port')")));
}

class Silence : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    relay_ = std::make_unique<FreezableRelay>(serverPortOf(url_));
    // Two loops: the one that notices tells the other.
    open("pool_max_conns=4&port=" + std::to_string(relay_->port()), 2);
  }

  std::unique_ptr<FreezableRelay> relay_;
  const OwnedStatement one_{"one", "SELECT 1"};
};

TEST_F(Silence, CallersStopWaitingForAFrozenServerAndAreServedOnceItAnswersAgain) {
  ASSERT_TRUE(query(one_.view(), {}, 5s, 1));
  relay_->freeze();
  const Clock::time_point frozen = Clock::now();
  // Under way when the server froze: given up within seconds, not at the 20 s deadline.
  const auto stuck = query(one_.view(), {}, 20s, 0);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Is(ErrNotAnswering())) << stuck.error().message();
  EXPECT_LT(Clock::now() - frozen, 6s);

  // Known silent: every loop's callers fail at once.
  for (unsigned loop = 0; loop < 2; ++loop) {
    const Clock::time_point asked = Clock::now();
    const auto refused = query(one_.view(), {}, 20s, loop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrNotAnswering());
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_EQ(ping(20s, loop), ErrNotAnswering());
  }

  relay_->thaw();
  const Clock::time_point thawed = Clock::now();
  Result<Row> back = Error::New("not tried");
  while (!back && Clock::now() - thawed < 10s) {
    back = query(one_.view(), {}, 5s, 0);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_LT(Clock::now() - thawed, 3s);
  EXPECT_TRUE(query(one_.view(), {}, 5s, 1));
}

TEST_F(Silence, AStatementThatIsOnlySlowRunsToItsEnd) {
  const OwnedStatement slow("slow", "SELECT pg_sleep(3.5)");
  // Alone on the server: nothing else is heard meanwhile, and a probe finds the server there.
  const auto row = query(slow.view(), {}, 20s, 0);
  EXPECT_TRUE(row) << row.error().message();
  EXPECT_TRUE(query(one_.view(), {}, 5s, 1));
}

}  // namespace
}  // namespace qora::pg::support
