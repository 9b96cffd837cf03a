// A session's lookup and the reads that go with it, sent to PostgreSQL together, end exactly as
// the same operations run one after another.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dependencies.hpp"
#include "platform/session_key.hpp"
#include "support/backing_services.hpp"
#include "support/loop_runner.hpp"

namespace qora::platform {
namespace {

using namespace std::chrono_literals;
using testing::unique;
using Clock = Context::Clock;
using httpapi::AccountStore;
using httpapi::SessionRead;

// Each test gets its own connected store on a single loop, while sql_ and redis_ talk to the
// servers directly to prepare rows and sessions.
class SessionReads : public ::testing::Test {
 protected:
  SessionReads() : loops_(1) {
    Result<std::unique_ptr<Dependencies>> connected = Dependencies::Connect(
        loops_.group(), testing::testEnv("QORA_TEST_DATABASE_URL"),
        testing::testEnv("QORA_TEST_REDIS_ADDR"), testing::testEnv("QORA_TEST_REDIS_PASSWORD"));
    // A constructor cannot use ASSERT macros, so a failed connection is recorded here and store_
    // stays null.
    EXPECT_TRUE(connected) << connected.error().message();
    if (connected) {
      store_ = std::move(*connected);
    }
  }
  ~SessionReads() override {
    if (store_) {
      store_->Close();
    }
  }

  template <class T, class Op>
  T call(Op op, Clock::duration timeout) {
    // The deadline is set when the task runs, so a negative timeout gives a request that is
    // already too late.
    Loop& on = loops_[0];
    return testing::runOn(on, [&on, &op, timeout]() -> Task<T> {
      Context root(on.wheel());
      Context ctx(root, Clock::now() + timeout);
      T result = co_await op(ctx);
      co_return result;
    });
  }

  // A session whose key holds `value`; returns its token.
  std::string session(const std::string& value) {
    // The key expires after 60 seconds, so sessions left behind by a test disappear by themselves.
    const std::string token = unique("reads-");
    redis_.command({"set", sessionKey(token), value, "ex", "60"});
    return token;
  }
  std::string insertUser(const std::string& status, const std::string& role) {
    return sql_.exec(
        "INSERT INTO users (email, password_hash, status, role) VALUES ($1, 'h', $2, $3) "
        "RETURNING id::text",
        {unique("reads-") + "@example.com", status, role});
  }

  // Members are destroyed in reverse order, so the loops outlive the store that was connected on
  // them.
  testing::RunningLoops loops_;
  std::unique_ptr<Dependencies> store_;
  testing::SqlSession sql_;
  testing::RedisSession redis_;
};

// Compares the role and identity on success, and on failure the text and the two kinds of error
// checked here.
void expectSameAccount(const Result<domain::Account>& together,
                       const Result<domain::Account>& alone) {
  // On a mismatch exactly one side failed, and the expression picks that one for its message.
  ASSERT_EQ(together.ok(), alone.ok()) << (together ? alone : together).error().message();
  if (alone) {
    EXPECT_EQ(together->ID, alone->ID);
    EXPECT_EQ(together->Email, alone->Email);
    EXPECT_EQ(together->Role, alone->Role);
    return;
  }
  EXPECT_EQ(together.error().message(), alone.error().message());
  EXPECT_EQ(together.error().Is(ErrNotFound()), alone.error().Is(ErrNotFound()));
  EXPECT_EQ(together.error().Is(ErrDeadlineExceeded()), alone.error().Is(ErrDeadlineExceeded()));
}

TEST_F(SessionReads, TogetherEndAsInSequence) {
  const std::string plan =
      sql_.exec("INSERT INTO plans (name) VALUES ('Reads') RETURNING id::text");
  const std::string subscriber = insertUser("active", "user");
  // The plan's name and the 77 bytes are looked for again in the subscriber's overview below.
  sql_.exec(
      "INSERT INTO entitlements (user_id, product, status, plan_id, traffic_used_bytes) "
      "VALUES ($1, 'vpn', 'active', $2, 77)",
      {subscriber, plan});
  const std::string admin = insertUser("active", "admin");
  struct Case {
    std::string name;
    std::string token;
    Clock::duration timeout = 10s;
  };
  // The first two sessions resolve to an account. The others fail for different reasons: no key,
  // an inactive user, no row, a value that is no bigint, and a deadline already past.
  const std::vector<Case> cases{
      {"a subscriber", session(subscriber)},
      {"an admin without a subscription", session(admin)},
      {"no such session", unique("never-")},
      {"a suspended account", session(insertUser("suspended", "user"))},
      {"an account id that names no row", session("987654321987")},
      {"a stored value that is no id", session("not-an-id")},
      {"the request's time is up", session(subscriber), -1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Overview = SessionRead<domain::AccountOverview>;
    // This call goes through virtual dispatch to whatever Dependencies provides.
    const Overview together = call<Overview>(
        [&](Context& ctx) { return store_->OverviewBySession(ctx, c.token); }, c.timeout);
    // Naming AccountStore in the call switches virtual dispatch off, so the base class's own
    // version runs on the same store and token.
    const Overview alone = call<Overview>(
        [&](Context& ctx) { return store_->AccountStore::OverviewBySession(ctx, c.token); },
        c.timeout);
    expectSameAccount(together.account, alone.account);
    // The data is compared only where the account resolved; for the failing cases the account's
    // error is what has to agree.
    if (alone.account) {
      ASSERT_TRUE(together.data) << together.data.error().message();
      ASSERT_TRUE(alone.data) << alone.data.error().message();
      EXPECT_EQ(together.data->Email, alone.data->Email);
      EXPECT_EQ(together.data->Role, alone.data->Role);
      ASSERT_EQ(together.data->Subscription.has_value(), alone.data->Subscription.has_value());
      if (alone.data->Subscription) {
        EXPECT_EQ(together.data->Subscription->Plan, "Reads");
        EXPECT_EQ(together.data->Subscription->TrafficUsedBytes, 77);
      }
    }

    using Counters = SessionRead<domain::AdminOverview>;
    const Counters counted = call<Counters>(
        [&](Context& ctx) { return store_->AdminOverviewBySession(ctx, c.token); }, c.timeout);
    const Counters inTurn = call<Counters>(
        [&](Context& ctx) { return store_->AccountStore::AdminOverviewBySession(ctx, c.token); },
        c.timeout);
    expectSameAccount(counted.account, inTurn.account);
    // Only the admin's case gets this far.
    if (inTurn.account && inTurn.account->Role == "admin") {
      ASSERT_TRUE(counted.data) << counted.data.error().message();
      // The table may hold users from elsewhere, so only a lower bound is certain: the subscriber
      // and the admin inserted above make two.
      EXPECT_GE(counted.data->Users, 2);
    }
  }
}

}  // namespace
}  // namespace qora::platform
