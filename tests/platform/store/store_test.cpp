// The account store against the PostgreSQL and Redis that the test command starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "platform/dependencies.hpp"
#include "platform/pg/row.hpp"
#include "platform/session_key.hpp"
#include "support/backing_services.hpp"
#include "support/loop_runner.hpp"

namespace qora::platform {
namespace {

using namespace std::chrono_literals;
using support::unique;
using ::testing::StartsWith;
using Clock = Context::Clock;
using httpapi::SessionRead;

// Tests act through the store and use sql_ and redis_ to prepare data or check what the store
// wrote, without going through the code under test. Nothing here empties the tables, so tests take
// unique addresses and compare counters as differences.
class StoreTest : public ::testing::Test {
 protected:
  // Two loops let the registration race run its two calls on different ones.
  StoreTest() : loops_(2) {
    Result<std::unique_ptr<Dependencies>> connected = Dependencies::Connect(
        loops_.group(), support::testEnv("QORA_TEST_DATABASE_URL"),
        support::testEnv("QORA_TEST_REDIS_ADDR"), support::testEnv("QORA_TEST_REDIS_PASSWORD"));
    EXPECT_TRUE(connected) << connected.error().message();
    if (connected) {
      store_ = std::move(*connected);
    }
  }
  ~StoreTest() override {
    // store_ is null when Connect failed, and then there is nothing to close.
    if (store_) {
      store_->Close();
    }
  }

  // Runs one store operation on a loop with a fresh request context.
  template <class T, class Op>
  T call(Op op, Clock::duration timeout = 10s, unsigned loop = 0) {
    // The coroutine holds op and the loop by reference, which works because the result is returned
    // from here only once the task has produced it.
    Loop& on = loops_[loop];
    return support::runOn(on, [&on, &op, timeout]() -> Task<T> {
      Context root(on.wheel());
      // The deadline counts from the moment the task runs. With the default it is 10 seconds
      // ahead; with -1ms it has already passed before op starts, which is how tests get a request
      // whose time is up.
      Context ctx(root, Clock::now() + timeout);
      T result = co_await op(ctx);
      co_return result;
    });
  }

  // The loop can be chosen here because two calls must be able to overlap. The hash is a fixed
  // text that is stored and not verified by these tests.
  Result<domain::Account> createAccount(const std::string& email, unsigned loop = 0) {
    return call<Result<domain::Account>>(
        [&](Context& ctx) { return store_->CreateAccount(ctx, email, "$2a$10$hash"); }, 10s, loop);
  }
  // This and the following wrappers keep call's defaults, loop 0 and 10 seconds. A test that needs
  // a shorter limit uses call itself.
  Result<domain::LoginAccount> accountForLogin(const std::string& email) {
    return call<Result<domain::LoginAccount>>(
        [&](Context& ctx) { return store_->AccountForLogin(ctx, email); });
  }
  Result<domain::AccountOverview> overview(const std::string& id) {
    return call<Result<domain::AccountOverview>>(
        [&](Context& ctx) { return store_->AccountOverview(ctx, id); });
  }
  Result<domain::AdminOverview> counters() {
    return call<Result<domain::AdminOverview>>(
        [&](Context& ctx) { return store_->AdminOverview(ctx); });
  }
  // The default lifetime is 30 days: 30 * 86400 = 2592000 seconds. An Error is true when it holds
  // a failure, so ASSERT_FALSE on this result demands success.
  Error createSession(const std::string& token, const std::string& id,
                      std::chrono::seconds lifetime = std::chrono::seconds(2592000)) {
    return call<Error>(
        [&](Context& ctx) { return store_->CreateSession(ctx, token, id, lifetime); });
  }
  Result<domain::Account> accountBySession(const std::string& token) {
    return call<Result<domain::Account>>(
        [&](Context& ctx) { return store_->AccountBySession(ctx, token); });
  }
  Error deleteSession(const std::string& token) {
    return call<Error>([&](Context& ctx) { return store_->DeleteSession(ctx, token); });
  }

  // A user row written directly; returns its id.
  std::string insertUser(const std::string& email, const std::string& status = "active",
                         const std::string& role = "user") {
    // Sets the status and role, which CreateAccount does not take as arguments. The hash is always
    // 'h', which the login test reads back.
    return sql_.exec(
        "INSERT INTO users (email, password_hash, status, role) VALUES ($1, 'h', $2, $3) "
        "RETURNING id::text",
        {email, status, role});
  }
  std::string insertPlan(const std::string& name) {
    return sql_.exec("INSERT INTO plans (name) VALUES ($1) RETURNING id::text", {name});
  }
  // The creation time is passed in, so a test decides which entitlement is the newest regardless
  // of the order of its inserts. Columns not named here keep their defaults.
  void insertEntitlement(const std::string& user, const std::string& plan,
                         const std::string& status, const std::string& createdAt,
                         const std::string& product = "vpn") {
    sql_.exec(
        "INSERT INTO entitlements (user_id, product, status, plan_id, created_at) "
        "VALUES ($1, $2, $3, $4, $5)",
        {user, product, status, plan, createdAt});
  }

  // A session whose key holds `value`, written straight into Redis.
  std::string sessionHolding(const std::string& value) {
    // The value need not be an id, so a test can also store one that CreateSession would have no
    // reason to write. The key goes away after 60 seconds.
    const std::string token = unique("session-");
    redis_.command({"set", sessionKey(token), value, "ex", "60"});
    return token;
  }
  // The timeout has no default because the test with the locked table depends on a different limit
  // for each step.
  httpapi::SessionRead<domain::AdminOverview> adminOverviewBySession(const std::string& token,
                                                                     Clock::duration timeout) {
    return call<httpapi::SessionRead<domain::AdminOverview>>(
        [&](Context& ctx) { return store_->AdminOverviewBySession(ctx, token); }, timeout);
  }

  // The loops are declared first and so destroyed last, after the store that runs on them.
  support::RunningLoops loops_;
  std::unique_ptr<Dependencies> store_;
  support::SqlSession sql_;
  support::RedisSession redis_;
};

TEST_F(StoreTest, CreateAccountReturnsTheRowAsInserted) {
  // The capitals and the trailing blank would expose any trimming or change of case on the way to
  // the row.
  const std::string email = unique("Mixed.Case+") + "@Example.com ";
  const Result<domain::Account> account = createAccount(email);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->Email, email);  // stored exactly as received
  EXPECT_EQ(account->Role, "user");  // the column default, read back by the insert
  // The row is looked up by the unchanged address, so a match proves both the returned id and the
  // stored spelling.
  EXPECT_EQ(account->ID, sql_.exec("SELECT id::text FROM users WHERE email = $1", {email}));
  EXPECT_EQ(sql_.exec("SELECT status FROM users WHERE email = $1", {email}), "active");
}

TEST_F(StoreTest, TakenAddressIsTheSentinelWhateverTheExistingStatus) {
  for (const std::string status : {"active", "suspended", "deleted"}) {
    const std::string email = unique("taken-") + "@example.com";
    insertUser(email, status);
    const Result<domain::Account> again = createAccount(email);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), domain::ErrAccountAlreadyExists()) << status;  // not wrapped
    // The refused registration must neither add a second row nor touch the first: a suspended or
    // deleted account is not brought back by registering again.
    EXPECT_EQ(sql_.exec("SELECT count(*) FROM users WHERE email = $1", {email}), "1");
    EXPECT_EQ(sql_.exec("SELECT status FROM users WHERE email = $1", {email}), status);
  }
}

TEST_F(StoreTest, ConcurrentRegistrationsOfOneAddressGiveOneAccount) {
  // Whether the two inserts really overlap depends on timing, so the race is run ten times, each
  // with a new address.
  for (int round = 0; round < 10; ++round) {
    const std::string email = unique("race-") + "@example.com";
    // std::launch::async gives each call its own thread. With deferred launching they would run
    // one after the other inside get() and there would be no race.
    auto first = std::async(std::launch::async, [&] { return createAccount(email, 0); });
    auto second = std::async(std::launch::async, [&] { return createAccount(email, 1); });
    const Result<domain::Account> a = first.get();
    const Result<domain::Account> b = second.get();
    // Exactly one call wins. The loser must get the same sentinel as in the sequential case, not a
    // raw error about the unique constraint.
    EXPECT_NE(a.ok(), b.ok());
    EXPECT_TRUE(a.ok() ? b.error() == domain::ErrAccountAlreadyExists()
                       : a.error() == domain::ErrAccountAlreadyExists());
    EXPECT_EQ(sql_.exec("SELECT count(*) FROM users WHERE email = $1", {email}), "1");
  }
}

TEST_F(StoreTest, LoginFindsOnlyActiveAccountsByExactAddress) {
  const std::string email = unique("login-") + "@example.com";
  const std::string id = insertUser(email, "active", "admin");
  const Result<domain::LoginAccount> found = accountForLogin(email);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Account.ID, id);
  EXPECT_EQ(found->Account.Role, "admin");
  EXPECT_EQ(found->PasswordHash, "h");

  const std::string suspended = unique("off-") + "@example.com";
  insertUser(suspended, "suspended");
  // The last address is the active one with its final four characters replaced, so example.com
  // becomes example.COM and only the case differs.
  for (const std::string& missing : {suspended, unique("none-") + "@example.com",
                                     std::string(email.begin(), email.end() - 4) + ".COM"}) {
    const Result<domain::LoginAccount> none = accountForLogin(missing);
    ASSERT_FALSE(none);
    // A suspended account gives the same error and the same text as an address that was never
    // registered.
    EXPECT_EQ(none.error(), pg::ErrNoRows()) << missing;
    EXPECT_EQ(none.error().message(), "no rows in result set");
  }

  const std::string nullHash = unique("nullhash-") + "@example.com";
  sql_.exec("INSERT INTO users (email, password_hash, status) VALUES ($1, NULL, 'active')",
            {nullHash});
  // The row matches, but its NULL hash does not fit a LoginAccount. This has to be told apart from
  // a missing account, so that damaged data is not reported as an unknown address.
  const Result<domain::LoginAccount> broken = accountForLogin(nullHash);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error(), pg::ErrNoRows());
}

TEST_F(StoreTest, OverviewShowsTheNewestActiveOrSuspendedVpnEntitlement) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The zone set above must be in force before the overview is formatted, as the expected expiry
  // below is in local time.
  const std::string plan = insertPlan("Pro");
  const std::string user = insertUser(unique("ov-") + "@example.com", "suspended", "user");
  const Result<domain::AccountOverview> empty = overview(user);
  ASSERT_TRUE(empty) << empty.error().message();  // an inactive account still has an overview
  EXPECT_FALSE(empty->Subscription);

  // Each of these three entitlements misses one condition: the first has the wrong status, the
  // second the wrong product, and the third names a plan that has no row.
  insertEntitlement(user, plan, "expired", "2024-01-01");
  insertEntitlement(user, plan, "active", "2024-01-02", "other-product");
  const std::string missingPlan = "999999999";
  insertEntitlement(user, missingPlan, "active", "2024-01-09");
  // The third entitlement is active, for vpn and the newest so far, so only its missing plan can
  // keep it out.
  EXPECT_FALSE(overview(user)->Subscription);

  // From here two entitlements qualify, an active one of January 3 and a suspended one of January
  // 4. The date decides, not the status, so the suspended one is shown. The row of January 9
  // without a plan must still be passed over and not hide them.
  insertEntitlement(user, plan, "active", "2024-01-03");
  sql_.exec(
      "INSERT INTO entitlements (user_id, product, status, plan_id, created_at, expires_at, "
      "traffic_used_bytes, traffic_limit_bytes) VALUES ($1, 'vpn', 'suspended', $2, "
      "'2024-01-04', '2025-06-30 12:00:00.12+00', 9223372036854775807, 1099511627776)",
      {user, plan});
  const Result<domain::AccountOverview> shown = overview(user);
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_TRUE(shown->Subscription);
  const domain::Subscription& s = *shown->Subscription;
  EXPECT_EQ(s.Status, "suspended");
  EXPECT_EQ(s.Plan, "Pro");
  ASSERT_TRUE(s.ExpiresAt);
  // 12:00 UTC is 20:00 at +08:00, and the fraction .12 is written without trailing zeros.
  EXPECT_EQ(formatRFC3339(*s.ExpiresAt), "2025-06-30T20:00:00.12+08:00");  // the process's zone
  // This is the largest signed 64-bit value; it would not survive a detour through a 32-bit
  // integer or a double. The limit below is 2^40.
  EXPECT_EQ(s.TrafficUsedBytes, 9223372036854775807);
  EXPECT_EQ(s.TrafficLimitBytes, 1099511627776);
  EXPECT_EQ(s.URL, "");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(StoreTest, OverviewNullsAndBrokenValues) {
  const std::string plan = insertPlan("Basic");
  const std::string open = insertUser(unique("nulls-") + "@example.com");
  insertEntitlement(open, plan, "active", "2024-01-01");
  const Result<domain::AccountOverview> nulls = overview(open);
  ASSERT_TRUE(nulls && nulls->Subscription);
  // The insert left both columns out, and each arrives as an empty optional instead of a zero time
  // or a limit of zero bytes.
  EXPECT_FALSE(nulls->Subscription->ExpiresAt);
  EXPECT_FALSE(nulls->Subscription->TrafficLimitBytes);

  // Values the overview cannot show make it fail, not come back half filled.
  sql_.exec("ALTER TABLE entitlements ALTER COLUMN traffic_used_bytes DROP NOT NULL");
  // Each setup takes the user's id as its one parameter. The last one can be written only because
  // NOT NULL was dropped just above. Infinity is no point in time, and the year 10000 does not fit
  // the four-digit year of RFC 3339.
  const struct {
    std::string name;
    std::string setup;
  } broken[] = {
      {"infinite expiry", "UPDATE entitlements SET expires_at = 'infinity' WHERE user_id = $1"},
      {"year 10000",
       "UPDATE entitlements SET expires_at = '10000-01-01 00:00:00+00' WHERE user_id = $1"},
      {"null used traffic", "UPDATE entitlements SET traffic_used_bytes = NULL WHERE user_id = $1"},
  };
  for (const auto& b : broken) {
    // Every case has its own user with one valid entitlement, which the setup then damages, so a
    // failure comes from that value alone.
    const std::string user = insertUser(unique("broken-") + "@example.com");
    insertEntitlement(user, plan, "active", "2024-01-01");
    sql_.exec(b.setup, {user});
    const Result<domain::AccountOverview> failed = overview(user);
    EXPECT_FALSE(failed) << b.name;
  }
}

TEST_F(StoreTest, OverviewOfUnknownOrInvalidId) {
  // This id is a valid bigint without a row, so the query runs and finds nothing. The next one is
  // not a number, and the server refuses the statement with its own message.
  const Result<domain::AccountOverview> unknown = overview("987654321987");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), pg::ErrNoRows());
  const Result<domain::AccountOverview> invalid = overview("not-a-number");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(),
              ::testing::HasSubstr("invalid input syntax for type bigint"));
}

TEST_F(StoreTest, AdminCountersOnFixedRows) {
  // The tables may already hold rows, so the counters are read before and after and only the
  // differences are checked. That works as long as nothing else writes to these tables in between.
  const Result<domain::AdminOverview> before = counters();
  ASSERT_TRUE(before) << before.error().message();
  const std::string plan = insertPlan("Team");
  const std::string a = insertUser(unique("count-") + "@example.com");
  const std::string b = insertUser(unique("count-") + "@example.com", "suspended");
  insertUser(unique("count-") + "@example.com", "deleted");
  insertEntitlement(a, plan, "active", "2024-01-01");
  insertEntitlement(a, plan, "active", "2024-01-02");  // one account, two rows: counted twice
  insertEntitlement(b, plan, "suspended", "2024-01-01");
  insertEntitlement(b, plan, "active", "2024-01-01", "other-product");
  sql_.exec("INSERT INTO orders (status) VALUES ('pending'), ('pending'), ('paid')");
  sql_.exec("INSERT INTO outbox_events (processed_at) VALUES (NULL), (now())");
  const Result<domain::AdminOverview> after = counters();
  ASSERT_TRUE(after) << after.error().message();
  // Users are counted whatever their status: the active, the suspended and the deleted one make
  // three.
  EXPECT_EQ(after->Users - before->Users, 3);
  EXPECT_EQ(after->PendingOrders - before->PendingOrders, 2);
  // Only rows that are both active and for vpn count. That is the first user's two; the second
  // user's rows fail on status and on product.
  EXPECT_EQ(after->ActiveVPNAccounts - before->ActiveVPNAccounts, 2);
  // An event is open while processed_at is NULL, so one of the two inserted events counts.
  EXPECT_EQ(after->OpenOutboxEvents - before->OpenOutboxEvents, 1);
}

TEST_F(StoreTest, AdminCountersFailureIsWrapped) {
  // The context is past its deadline from the start, so the read fails without needing a slow
  // server.
  const Result<domain::AdminOverview> cut = call<Result<domain::AdminOverview>>(
      [&](Context& ctx) { return store_->AdminOverview(ctx); }, -1ms);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), StartsWith("load admin overview: "));
  // The prefix is added around the cause, and Is must still find the deadline underneath it.
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded()));
}

TEST_F(StoreTest, SessionKeyValueAndLifetime) {
  const std::string email = unique("session-") + "@example.com";
  const std::string id = insertUser(email);
  const std::string token = unique("token-");
  ASSERT_FALSE(createSession(token, id));
  const std::string key = sessionKey(token);
  // The key holds the bare user id and nothing else; the account itself is read from PostgreSQL at
  // each lookup.
  EXPECT_EQ(redis_.command({"get", key}), id);
  // TTL counts down in whole seconds, so up to 10 seconds may pass between the write and this
  // check.
  const int ttl = std::stoi(redis_.command({"ttl", key}));
  EXPECT_LE(ttl, 2592000);
  EXPECT_GE(ttl, 2591990);

  const Result<domain::Account> account = accountBySession(token);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->ID, id);
  EXPECT_EQ(account->Email, email);
  EXPECT_EQ(account->Role, "user");

  // Reading never extends the lifetime.
  const std::string shortLived = unique("short-");
  ASSERT_FALSE(createSession(shortLived, id, std::chrono::seconds(100)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(accountBySession(shortLived));
  }
  // A lookup that renewed the session to the default 2592000 seconds would show here as a value
  // above 100.
  EXPECT_LE(std::stoi(redis_.command({"ttl", sessionKey(shortLived)})), 100);
}

TEST_F(StoreTest, MissingSessionIsTheNilError) {
  // An empty token is looked up like any other and gives the same answer as one that was never
  // stored.
  for (const std::string& token : {std::string(), unique("never-")}) {
    const Result<domain::Account> none = accountBySession(token);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "redis: nil");
    EXPECT_EQ(none.error(), redis::ErrNil());
  }
}

TEST_F(StoreTest, SessionOfDeactivatedAccountStopsResolvingButStays) {
  const std::string email = unique("deact-") + "@example.com";
  const std::string id = insertUser(email);
  const std::string token = unique("token-");
  ASSERT_FALSE(createSession(token, id));
  // The status changes behind the session's back, without any call to the store.
  sql_.exec("UPDATE users SET status = 'suspended' WHERE id = $1", {id});
  const Result<domain::Account> gone = accountBySession(token);
  ASSERT_FALSE(gone);
  // The error is the one for a missing row, not redis::ErrNil: the key was found, and the account
  // behind it no longer counts as active. The lookup does not delete the key, as the next check
  // shows.
  EXPECT_EQ(gone.error(), pg::ErrNoRows());
  EXPECT_EQ(redis_.command({"exists", sessionKey(token)}), "1");
}

TEST_F(StoreTest, SessionsAreIndependentAndDeletionIsIdempotent) {
  const std::string id = insertUser(unique("two-") + "@example.com");
  const std::string first = unique("first-");
  const std::string second = unique("second-");
  ASSERT_FALSE(createSession(first, id));
  ASSERT_FALSE(createSession(second, id));
  // Deleting a key that is already gone, or one that never existed, counts as success, so a
  // repeated logout is no error.
  EXPECT_FALSE(deleteSession(first));
  EXPECT_FALSE(deleteSession(first));
  EXPECT_FALSE(deleteSession(unique("never-")));
  EXPECT_EQ(accountBySession(first).error(), redis::ErrNil());
  // Both sessions belong to the same account, and ending one leaves the other usable.
  EXPECT_TRUE(accountBySession(second));
}

TEST_F(StoreTest, StoredValueThatIsNoIdNamesNoAccount) {
  const std::string token = unique("bad-value-");
  redis_.command({"set", sessionKey(token), "not-an-id", "ex", "60"});
  const Result<domain::Account> failed = accountBySession(token);
  ASSERT_FALSE(failed);
  // The stored value reaches the server as it is, and the text is PostgreSQL's own refusal to read
  // it as a bigint.
  EXPECT_THAT(failed.error().message(),
              ::testing::HasSubstr("invalid input syntax for type bigint"));
  // Such a session can never resolve: an answer about it, like a missing one.
  EXPECT_TRUE(failed.error().Is(ErrNotFound()));
}

// The ASSERT leaves only this helper, so after a mismatch the calling test goes on with its
// remaining checks.
void expectSameAccount(const Result<domain::Account>& together,
                       const Result<domain::Account>& alone) {
  ASSERT_EQ(together.ok(), alone.ok()) << (together ? alone : together).error().message();
  if (alone) {
    EXPECT_EQ(together->ID, alone->ID);
    EXPECT_EQ(together->Email, alone->Email);
    EXPECT_EQ(together->Role, alone->Role);
    return;
  }
  // Callers can tell failures apart by text and by kind, so both ways of reading must agree on the
  // message, on not found and on the deadline.
  EXPECT_EQ(together.error().message(), alone.error().message());
  EXPECT_EQ(together.error().Is(ErrNotFound()), alone.error().Is(ErrNotFound()));
  EXPECT_EQ(together.error().Is(ErrDeadlineExceeded()), alone.error().Is(ErrDeadlineExceeded()));
}

TEST_F(StoreTest, ReadsBesideTheSessionEndAsInSequence) {
  const std::string plan =
      sql_.exec("INSERT INTO plans (name) VALUES ('Reads') RETURNING id::text");
  const std::string subscriber = insertUser(unique("reads-") + "@example.com");
  insertEntitlement(subscriber, plan, "active", "2024-01-01");
  const auto session = [this](const std::string& value) { return sessionHolding(value); };
  const std::string admin = insertUser(unique("reads-") + "@example.com", "active", "admin");
  struct Case {
    std::string name;
    std::string token;
    Clock::duration timeout = 10s;
  };
  // Two sessions resolve and five fail at different points: the key is absent, the user is
  // inactive, the id has no row, the value is no bigint, or the deadline has passed before the
  // first read.
  const std::vector<Case> cases{
      {"a subscriber", session(subscriber)},
      {"an admin without a subscription", session(admin)},
      {"no such session", unique("never-")},
      {"a suspended account", session(insertUser(unique("reads-") + "@example.com", "suspended"))},
      {"an account id that names no row", session("987654321987")},
      {"a stored value that is no id", session("not-an-id")},
      {"the request's time is up", session(subscriber), -1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Overview = SessionRead<domain::AccountOverview>;
    // Dispatches virtually to the store's combined read; the qualified call below bypasses that
    // and runs the base class's version for comparison.
    const Overview together = call<Overview>(
        [&](Context& ctx) { return store_->OverviewBySession(ctx, c.token); }, c.timeout);
    // The contract's own way: one operation after the other.
    const Overview alone = call<Overview>(
        [&](Context& ctx) { return store_->AccountStore::OverviewBySession(ctx, c.token); },
        c.timeout);
    expectSameAccount(together.account, alone.account);
    // The account decides whether the data matters. An inactive user does have an overview when
    // asked for by id, so the data of a failed account is not compared.
    if (alone.account) {
      ASSERT_TRUE(together.data) << together.data.error().message();
      ASSERT_TRUE(alone.data) << alone.data.error().message();
      EXPECT_EQ(together.data->Email, alone.data->Email);
      EXPECT_EQ(together.data->Role, alone.data->Role);
      ASSERT_EQ(together.data->Subscription.has_value(), alone.data->Subscription.has_value());
      if (alone.data->Subscription) {
        EXPECT_EQ(together.data->Subscription->Plan, "Reads");
        // The insert left this column at its default, so the two answers are compared with each
        // other and not with a fixed number.
        EXPECT_EQ(together.data->Subscription->TrafficUsedBytes,
                  alone.data->Subscription->TrafficUsedBytes);
      }
    }

    using Counters = SessionRead<domain::AdminOverview>;
    const Counters counted = call<Counters>(
        [&](Context& ctx) { return store_->AdminOverviewBySession(ctx, c.token); }, c.timeout);
    const Counters inTurn = call<Counters>(
        [&](Context& ctx) { return store_->AccountStore::AdminOverviewBySession(ctx, c.token); },
        c.timeout);
    expectSameAccount(counted.account, inTurn.account);
    // For a caller who is no admin only the account is compared here; what its data holds is
    // checked in the next test.
    if (inTurn.account && inTurn.account->Role == "admin") {
      ASSERT_TRUE(counted.data) << counted.data.error().message();
      EXPECT_GE(counted.data->Users, 2);
    }
  }
}

// The counters read whole tables: while they cannot be read (a table locked here), a caller who
// is no admin still gets its answer at once, and so does one whose admin role was taken away
// after the first time it shows.
TEST_F(StoreTest, OnlyAnAdminMakesTheServerCount) {
  const std::string subscriber = sessionHolding(insertUser(unique("count-") + "@example.com"));
  const std::string adminID = insertUser(unique("count-") + "@example.com", "active", "admin");
  const std::string admin = sessionHolding(adminID);
  for (int i = 0; i < 2; ++i) {  // checked first, then read beside the session
    const auto read = adminOverviewBySession(admin, 10s);
    ASSERT_TRUE(read.account) << read.account.error().message();
    ASSERT_TRUE(read.data) << read.data.error().message();
  }
  // The role is changed directly in the table, so the store learns of it only from its next read
  // of this account.
  sql_.exec("UPDATE users SET role = 'user' WHERE id = $1", {adminID});

  // The lock needs its own connection with an open transaction. ACCESS EXCLUSIVE blocks even a
  // plain SELECT, so counting outbox_events cannot finish until the ROLLBACK.
  support::SqlSession blocker;
  blocker.exec("BEGIN");
  blocker.exec("LOCK TABLE outbox_events IN ACCESS EXCLUSIVE MODE");
  // The counters may be started beside the session here and then hang on the lock, so 300ms limits
  // the wait. The account must arrive all the same, with its new role; the counters' outcome is
  // left open.
  const auto demoted = adminOverviewBySession(admin, 300ms);  // still known as an admin here
  ASSERT_TRUE(demoted.account) << demoted.account.error().message();
  EXPECT_EQ(demoted.account->Role, "user");
  struct Case {
    std::string name;
    std::string token;
  };
  // The previous read showed the demoted admin's new role, so this time it must be treated like
  // the subscriber.
  for (const Case& c : {Case{"a subscriber", subscriber}, Case{"the demoted admin", admin}}) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const auto read = adminOverviewBySession(c.token, 5s);
    // A read that waited for the locked table would run to its 5 second deadline and miss this
    // bound.
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_TRUE(read.account) << read.account.error().message();
    EXPECT_EQ(read.account->Role, "user");
    ASSERT_FALSE(read.data);
    // The account is fine and only the data carries an error, so the refusal is told apart from a
    // failed session and from a counter that could not be read.
    EXPECT_TRUE(read.data.error().Is(httpapi::ErrCountersForAdminsOnly()));
  }
  blocker.exec("ROLLBACK");
}

TEST_F(StoreTest, StatementCutOffByDeadlineIsCancelledOnTheServer) {
  const std::string email = unique("blocked-") + "@example.com";
  // An insert that is not yet committed makes a second insert of the same unique address wait
  // until the first transaction ends. This keeps the store's statement running for as long as the
  // test wants.
  support::SqlSession blocker;
  blocker.exec("BEGIN");
  blocker.exec("INSERT INTO users (email, password_hash, status) VALUES ($1, 'h', 'active')",
               {email});
  // The insert of the same address now waits for the blocker's transaction.
  const auto start = Clock::now();
  const Result<domain::Account> cut = call<Result<domain::Account>>(
      [&](Context& ctx) { return store_->CreateAccount(ctx, email, "h"); }, 300ms);
  // Nothing releases the blocker in the meantime, so an early return can only come from the 300ms
  // deadline.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), StartsWith("create account: "));
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded()));
  // The server may need a moment to act on the cancellation, so the check is repeated up to 100
  // times with 20ms pauses, about 2 seconds.
  std::string waiting = "1";
  for (int i = 0; i < 100 && waiting != "0"; ++i) {
    // The pattern has to follow the text of the store's insert. It does not match the blocker's
    // insert, which has 'h' in place of $2, nor this query, which starts with SELECT. A connection
    // that has finished its statement is no longer in state active.
    waiting = sql_.exec(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
        "'INSERT INTO users (email, password_hash, status) VALUES ($1, $2, ''active'')%'");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(waiting, "0");  // the abandoned statement no longer runs on the server
  blocker.exec("ROLLBACK");
  // With the blocker's row rolled back the address is free, and success also shows that the
  // cancelled insert left no row.
  EXPECT_TRUE(createAccount(email));
}

TEST_F(StoreTest, WorksAgainAfterPostgresRestarts) {
  const std::string email = unique("pg-restart-") + "@example.com";
  const std::string id = insertUser(email);
  const std::string token = unique("token-");
  ASSERT_FALSE(createSession(token, id));
  // The store has used a working connection before the server goes away, so the test covers losing
  // one and not just failing to open the first.
  ASSERT_TRUE(overview(id));
  support::services("stop", "postgres");
  const auto start = Clock::now();
  EXPECT_FALSE(overview(id));  // an ordinary error, promptly
  EXPECT_LT(Clock::now() - start, 5s);
  // Failures to ask, never the answer that there is no such account or session.
  const Result<domain::Account> session = accountBySession(token);
  // Redis is still running and holds the session, so the lookup gets as far as the account and
  // fails there.
  ASSERT_FALSE(session);
  EXPECT_FALSE(session.error().Is(ErrNotFound())) << session.error().message();
  const Result<domain::LoginAccount> login = accountForLogin(email);
  ASSERT_FALSE(login);
  EXPECT_FALSE(login.error().Is(ErrNotFound())) << login.error().message();
  support::services("start", "postgres");
  bool back = false;
  // The same store object has to recover without a new Connect. The first attempts may fail while
  // the server starts, so there are up to 50, with 100ms between them.
  for (int i = 0; i < 50 && !back; ++i) {
    back = overview(id).ok();
    if (!back) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(back);
}

TEST_F(StoreTest, WorksAgainAfterRedisRestarts) {
  const std::string id = insertUser(unique("redis-restart-") + "@example.com");
  const std::string token = unique("token-");
  ASSERT_FALSE(createSession(token, id));
  support::services("stop", "redis");
  const auto start = Clock::now();
  const Error failed = createSession(unique("while-down-"), id);
  // An Error that is true holds a failure; the write must report the outage and not pretend that
  // the session exists.
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.message(), StartsWith("create session: "));
  EXPECT_LT(Clock::now() - start, 5s);
  const Result<domain::Account> session = accountBySession(token);
  ASSERT_FALSE(session);
  // An unreachable Redis must not look like a missing key, or an outage would read as an expired
  // session.
  EXPECT_FALSE(session.error().Is(ErrNotFound())) << session.error().message();
  // Deleting an absent key succeeds, but here the store cannot know whether the key is gone, so an
  // error is expected.
  EXPECT_TRUE(deleteSession(token));
  support::services("start", "redis");
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    // Recovery is tested by writing a new session, so the result does not depend on Redis having
    // kept its old keys across the restart. The negation turns an empty Error into success.
    back = !createSession(unique("after-"), id);
    if (!back) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace qora::platform
