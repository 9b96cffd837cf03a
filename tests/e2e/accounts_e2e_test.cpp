// The account flows over HTTP against the real stores: what crosses from the handlers to
// PostgreSQL and Redis and back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "httpapi/messages.hpp"
#include "httpapi/server.hpp"
#include "platform/dependencies.hpp"
#include "support/account_requests.hpp"
#include "support/answer_record.hpp"
#include "support/backing_services.hpp"
#include "support/raw_http.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::credentials;
using support::post;
using support::unique;

const std::string kClearing = "qora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

class AccountsEndToEnd : public ::testing::Test {
 protected:
  AccountsEndToEnd() : store_(connect(loops_)), server_(makeServer(*store_, loops_)) {}
  ~AccountsEndToEnd() override {
    server_.reset();
    store_->Close();
  }

  static std::unique_ptr<platform::Dependencies> connect(support::RunningLoops& loops) {
    auto connected = platform::Dependencies::Connect(
        loops.group(), support::testEnv("QORA_TEST_DATABASE_URL"),
        support::testEnv("QORA_TEST_REDIS_ADDR"), support::testEnv("QORA_TEST_REDIS_PASSWORD"));
    EXPECT_TRUE(connected);
    return std::move(*connected);
  }

  static std::unique_ptr<http::Server> makeServer(platform::Dependencies& store,
                                                  support::RunningLoops& loops) {
    auto server = std::make_unique<http::Server>(
        loops.group(), httpapi::NewWithOptions(
                           httpapi::Options{
                               .CORSOrigins = {},
                               .Readiness = [&store](Context& ctx) { return store.Ready(ctx); },
                               .Accounts = &store,
                               .SecureCookie = false,
                           })
                           .Handler());
    EXPECT_FALSE(server->listen("127.0.0.1:0"));
    server->serve();
    return server;
  }

  support::ParsedResponse send(const std::string& raw) {
    support::RawClient client(server_->port());
    auto response = client.roundTrip(raw);
    EXPECT_TRUE(response) << raw;
    return response.value_or(support::ParsedResponse{});
  }

  support::RunningLoops loops_{2};
  std::unique_ptr<platform::Dependencies> store_;
  std::unique_ptr<http::Server> server_;
  support::RecordedApiPort recordedApi_{server_->port()};
  support::SqlSession sql_;
};

TEST_F(AccountsEndToEnd, RegisterMeLogoutMe) {
  const std::string email = unique("e2e-") + "@example.com";
  const auto registered = send(post("/v1/auth/register", credentials(email, "a-good-password")));
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(registered.body, R"({"data":{"email":")" + email +
                                 R"(","role":"user"}})"
                                 "\n");
  const std::string cookie = support::sessionCookie(registered);
  const auto me = send(support::get("/v1/me", cookie));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"data":{"email":")" + email +
                         R"(","role":"user","subscription":null}})"
                         "\n");
  EXPECT_EQ(send(post("/v1/auth/logout", "", cookie)).status, 204);
  const auto after = send(support::get("/v1/me", cookie));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.headerValues("Set-Cookie"), std::vector<std::string>{kClearing});
}

TEST_F(AccountsEndToEnd, TwoLoginsGiveTwoLiveSessions) {
  const std::string email = unique("twice-") + "@example.com";
  ASSERT_EQ(send(post("/v1/auth/register", credentials(email, "a-good-password"))).status, 201);
  const auto first = send(post("/v1/auth/login", credentials(email, "a-good-password")));
  const auto second = send(post("/v1/auth/login", credentials(email, "a-good-password")));
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(support::sessionCookie(first), support::sessionCookie(second));
  EXPECT_EQ(send(support::get("/v1/me", support::sessionCookie(first))).status, 200);
  EXPECT_EQ(send(support::get("/v1/me", support::sessionCookie(second))).status, 200);
  EXPECT_EQ(send(post("/v1/auth/logout", "", support::sessionCookie(first))).status, 204);
  EXPECT_EQ(send(support::get("/v1/me", support::sessionCookie(second))).status, 200);
}

TEST_F(AccountsEndToEnd, DeactivatedAccountLosesItsSession) {
  const std::string email = unique("deact-") + "@example.com";
  const auto registered = send(post("/v1/auth/register", credentials(email, "a-good-password")));
  ASSERT_EQ(registered.status, 201);
  sql_.exec("UPDATE users SET status = 'suspended' WHERE email = $1", {email});
  const auto me = send(support::get("/v1/me", support::sessionCookie(registered)));
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, support::errorBody(httpapi::messages::kSessionExpired));
  EXPECT_EQ(me.headerValues("Set-Cookie"), std::vector<std::string>{kClearing});
  EXPECT_EQ(send(post("/v1/auth/login", credentials(email, "a-good-password"))).status, 401);
}

TEST_F(AccountsEndToEnd, AdminRoleGrantedInTheDatabaseOpensTheCounters) {
  const std::string email = unique("admin-") + "@example.com";
  const auto registered = send(post("/v1/auth/register", credentials(email, "a-good-password")));
  ASSERT_EQ(registered.status, 201);
  EXPECT_EQ(send(support::get("/v1/admin/overview", support::sessionCookie(registered))).status,
            403);
  sql_.exec("UPDATE users SET role = 'admin' WHERE email = $1", {email});
  const auto counters =
      send(support::get("/v1/admin/overview", support::sessionCookie(registered)));
  EXPECT_EQ(counters.status, 200);
  EXPECT_THAT(
      counters.body,
      ::testing::MatchesRegex(
          R"(\{"data":\{"users":[0-9]+,"pending_orders":[0-9]+,"active_vpn_accounts":[0-9]+,"open_outbox_events":[0-9]+\}\}
)"));
}

TEST_F(AccountsEndToEnd, ConcurrentDuplicateRegistrationsGiveOne201) {
  const std::string email = unique("dup-") + "@example.com";
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return send(post("/v1/auth/register", credentials(email, "a-good-password"))).status;
    }));
  }
  int created = 0;
  int conflicts = 0;
  for (auto& answer : answers) {
    const int status = answer.get();
    created += status == 201 ? 1 : 0;
    conflicts += status == 409 ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflicts, 5);
  EXPECT_EQ(sql_.exec("SELECT count(*) FROM users WHERE email = $1", {email}), "1");
}

TEST_F(AccountsEndToEnd, RegistrationWithoutRedisCreatesTheAccountButAnswers500) {
  const std::string email = unique("noredis-") + "@example.com";
  support::services("stop", "redis");
  const auto failed = send(post("/v1/auth/register", credentials(email, "a-good-password")));
  support::services("start", "redis");
  EXPECT_TRUE(support::isUnavailable(failed)) << failed.status << " " << failed.body;
  EXPECT_EQ(sql_.exec("SELECT count(*) FROM users WHERE email = $1", {email}), "1");
  EXPECT_EQ(send(post("/v1/auth/register", credentials(email, "a-good-password"))).status, 409);
  int login = 0;
  for (int i = 0; i < 50 && login != 200; ++i) {
    login = send(post("/v1/auth/login", credentials(email, "a-good-password"))).status;
    if (login != 200) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(login, 200);
}

}  // namespace
}  // namespace qora
