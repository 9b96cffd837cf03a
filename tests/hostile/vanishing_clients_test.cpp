// Clients that go away in the middle of a request: what the server was doing for them in
// PostgreSQL is abandoned at once, and the server carries on as before.

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "hostile/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class VanishingClients : public ::testing::Test {
 protected:
  void SetUp() override { token_ = registerAccount(email_); }

  // The session token of a new account.
  std::string registerAccount(const std::string& email) {
    const support::ParsedResponse registered = support::exchange(
        server_.port(), support::credentialsPost("/v1/auth/register", email, kPassword));
    EXPECT_EQ(registered.status, 201) << registered.body;
    const std::string token = support::sessionToken(registered);
    EXPECT_FALSE(token.empty());
    return token;
  }

  // The e-mail address that /v1/me shows for a session, or the status when it fails.
  std::string accountOf(const std::string& token) {
    const support::ParsedResponse me =
        support::exchange(server_.port(), support::getWithSession("/v1/me", token));
    const std::size_t at = me.body.find("\"email\":\"");
    if (me.status != 200 || at == std::string::npos) {
      return "status " + std::to_string(me.status);
    }
    const std::size_t from = at + 9;
    return me.body.substr(from, me.body.find('"', from) - from);
  }

  // Statements of sessions other than the watcher's and `except` that are running or waiting
  // right now: those of the server under test.
  int serverStatements(const std::string& except) {
    return std::stoi(
        watcher_.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND backend_type = 'client backend' AND state <> 'idle' "
                      "AND pid <> pg_backend_pid() AND pid::text <> $1",
                      {except}));
  }

  // Polls until `count` server statements are running; false if that does not happen in time.
  bool waitForServerStatements(int count, const std::string& except, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (serverStatements(except) != count) {
      if (Clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  void expectServing() {
    EXPECT_EQ(support::exchange(server_.port(), support::get("/readyz")).status, 200);
    EXPECT_EQ(accountOf(token_), email_);
    const support::ParsedResponse login = support::exchange(
        server_.port(), support::credentialsPost("/v1/auth/login", email_, kPassword));
    EXPECT_EQ(login.status, 200) << login.body;
  }

  static constexpr std::string_view kPassword = "vanishing-password";
  support::ServedApi server_;
  support::SqlSession watcher_;
  const std::string email_ = support::unique("vanish-") + "@example.com";
  std::string token_;
};

// A lock held from the side stops the server's statement where the request needs it; the client
// then goes away, and the server's statement must end long before the 15 s request deadline.
TEST_F(VanishingClients, StatementHeldUpForAClientThatLeftIsCancelled) {
  const struct {
    std::string name;
    std::string lock;
    std::string request;
  } cases[] = {
      {"login waiting for its account", "LOCK TABLE users IN ACCESS EXCLUSIVE MODE",
       support::credentialsPost("/v1/auth/login", email_, kPassword)},
      {"account overview waiting for its subscription", "LOCK TABLE plans IN ACCESS EXCLUSIVE MODE",
       support::getWithSession("/v1/me", token_)},
  };
  for (const auto& c : cases) {
    support::SqlSession locker;
    const std::string lockerPid = locker.exec("SELECT pg_backend_pid()::text");
    locker.exec("BEGIN");
    locker.exec(c.lock);
    {
      support::RawClient client(server_.port());
      client.send(c.request);
      ASSERT_TRUE(waitForServerStatements(1, lockerPid, 5s)) << c.name;
    }  // the client is gone
    const auto left = Clock::now();
    const bool abandoned = waitForServerStatements(0, lockerPid, 5s);
    std::cout << c.name << ": statement "
              << (abandoned ? "cancelled after " : "still running after ")
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count()
              << " ms\n";
    EXPECT_TRUE(abandoned) << c.name;
    locker.exec("ROLLBACK");
    expectServing();
  }
}

// Redis holds every command back for a while; a session lookup for a client that leaves
// meanwhile is abandoned, and its late reply must not be taken for another request's answer.
TEST_F(VanishingClients, SessionLookupAbandonedInRedisDoesNotAnswerALaterRequest) {
  const std::string otherEmail = support::unique("vanish-other-") + "@example.com";
  const std::string otherToken = registerAccount(otherEmail);
  support::RedisSession redis;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "1500", "ALL"}), "OK");
    for (int client = 0; client < 4; ++client) {
      support::RawClient leaving(server_.port());
      leaving.send(support::getWithSession("/v1/me", token_));
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1500ms);  // the pause ends, the late replies arrive
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(accountOf(otherToken), otherEmail);
      EXPECT_EQ(accountOf(token_), email_);
    }
  }
  expectServing();
}

// Clients that leave while their password is being checked.
TEST_F(VanishingClients, LoginsLeftDuringThePasswordCheckLeaveTheServerHealthy) {
  for (int i = 0; i < 20; ++i) {
    support::RawClient client(server_.port());
    client.send(support::credentialsPost("/v1/auth/login", email_, kPassword));
  }
  expectServing();
  EXPECT_TRUE(waitForServerStatements(0, "0", 5s));
}

}  // namespace
}  // namespace qora
