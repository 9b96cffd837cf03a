// Password guessing against two instances that share one Redis, with the login throttle on.
// Clients are told apart by the X-Forwarded-For of a trusted proxy (the test, on 127.0.0.1);
// each test names addresses of its own, so that counters left by earlier runs never meet it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "httpapi/messages.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::ParsedResponse;
using support::ServedApi;
using ::testing::HasSubstr;

constexpr char kWrongPassword[] = "not-the-password";
const std::string kTooMany = support::errorBody(httpapi::messages::kTooManyAttempts);

// A fresh /64 of documentation space for each client of a run.
std::string freshClient() {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> group(0, 0xffff);
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", group(random), group(random),
                group(random));
  return text;
}

class LoginThrottle : public ::testing::Test {
 protected:
  // Two instances with the throttle on and `limits` on top of the defaults.
  void start(const support::Environment& limits) {
    support::Environment settings{{"QORA_LOGIN_THROTTLE", "on"},
                                  {"QORA_TRUSTED_PROXIES", "127.0.0.1"}};
    settings.insert(limits.begin(), limits.end());
    first_ = std::make_unique<ServedApi>(settings);
    second_ = std::make_unique<ServedApi>(settings);
  }

  // Alternates between the instances, so that every limit is seen to be shared.
  ParsedResponse send(const std::string& client, std::string_view path, const std::string& email,
                      const std::string& password) {
    const ServedApi& instance = (sent_++ % 2 == 0) ? *first_ : *second_;
    const std::string body = support::credentials(email, password);
    return instance.send(
        support::post(path, body, "X-Forwarded-For: " + client + ", 127.0.0.1\r\n"));
  }
  ParsedResponse login(const std::string& client, const std::string& email,
                       const std::string& password = kWrongPassword) {
    return send(client, "/v1/auth/login", email, password);
  }
  std::string registered() {
    const std::string email = support::unique("throttled-") + "@example.com";
    EXPECT_EQ(send(freshClient(), "/v1/auth/register", email, support::kPassword).status, 201);
    return email;
  }

  static void expectRefused(const ParsedResponse& answer, const std::string& rule,
                            const std::string& policy, int longestWait) {
    ASSERT_EQ(answer.status, 429) << answer.body;
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(answer.body, kTooMany);
    const int wait = std::stoi(answer.header("Retry-After").value_or("0"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, longestWait);
    EXPECT_EQ(answer.header("RateLimit-Policy"), "\"" + rule + "\";" + policy);
    EXPECT_EQ(answer.header("RateLimit"), "\"" + rule + "\";r=0;t=" + std::to_string(wait));
  }

  std::unique_ptr<ServedApi> first_;
  std::unique_ptr<ServedApi> second_;
  int sent_ = 0;
};

// Every attempt from one address counts, registrations and logins, wrong and right alike.
TEST_F(LoginThrottle, AddressRuleCountsEveryAttempt) {
  start({{"QORA_LOGIN_THROTTLE_ADDRESS", "4/60"}});
  const std::string email = registered();
  const std::string client = freshClient();
  EXPECT_EQ(login(client, email).status, 401);
  EXPECT_EQ(login(client, email, support::kPassword).status, 200);
  EXPECT_EQ(
      send(client, "/v1/auth/register", support::unique("r-") + "@example.com", support::kPassword)
          .status,
      201);
  EXPECT_EQ(login(client, support::unique("nobody-") + "@example.com").status, 401);
  for (const std::string_view path : {"/v1/auth/login", "/v1/auth/register"}) {
    expectRefused(send(client, path, email, support::kPassword), "address", "q=4;w=60", 60);
  }
  // Another address, and the same one's /64 neighbours are the same client.
  EXPECT_EQ(login(freshClient(), email, support::kPassword).status, 200);
  const std::string neighbour = client.substr(0, client.rfind(':') + 1) + "beef";
  expectRefused(login(neighbour, email), "address", "q=4;w=60", 60);
}

// Failures on one account from one address, until a success clears them.
TEST_F(LoginThrottle, PairRuleCountsFailuresUntilASuccess) {
  start({{"QORA_LOGIN_THROTTLE_PAIR", "2/60"}});
  const std::string email = registered();
  const std::string client = freshClient();
  EXPECT_EQ(login(client, email).status, 401);
  EXPECT_EQ(login(client, email, support::kPassword).status, 200);
  EXPECT_EQ(login(client, email).status, 401);
  EXPECT_EQ(login(client, email).status, 401);
  expectRefused(login(client, email, support::kPassword), "pair", "q=2;w=60", 60);
  // The same address on another account, and another address on this one, go on.
  EXPECT_EQ(login(client, registered(), support::kPassword).status, 200);
  EXPECT_EQ(login(freshClient(), email, support::kPassword).status, 200);
}

// Failures on one account from anywhere: after the free ones, a wait that doubles. An address
// without an account is treated the same, so that the answer tells nothing about it.
TEST_F(LoginThrottle, AccountRuleMakesEachFailureWaitLonger) {
  start({{"QORA_LOGIN_THROTTLE_ACCOUNT", "2/1"}});
  for (const std::string& email : {registered(), support::unique("nobody-") + "@example.com"}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(login(freshClient(), email).status, 401);
    EXPECT_EQ(login(freshClient(), email).status, 401);
    expectRefused(login(freshClient(), email, support::kPassword), "account", "q=2;w=86400", 1);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(login(freshClient(), email).status, 401);
    const ParsedResponse refused = login(freshClient(), email, support::kPassword);
    expectRefused(refused, "account", "q=2;w=86400", 2);
    EXPECT_EQ(refused.header("Retry-After"), "2");
  }
}

// A malformed login is answered before the throttle is asked: it counts for no rule.
TEST_F(LoginThrottle, MalformedLoginsAreNotCounted) {
  start({{"QORA_LOGIN_THROTTLE_PAIR", "1/60"}});
  const std::string email = registered();
  const std::string client = freshClient();
  EXPECT_EQ(login(client, email, "short").status, 400);
  EXPECT_EQ(login(client, email).status, 401);
  expectRefused(login(client, email), "pair", "q=1;w=60", 60);
}

// Without a trusted proxy in front, X-Forwarded-For is the client's own say and is ignored:
// every address it names is the one peer.
TEST(LoginThrottleAddress, ForwardedForOfAnUntrustedPeerIsIgnored) {
  ServedApi server({{"QORA_LOGIN_THROTTLE", "on"},
                    {"QORA_TRUSTED_PROXIES", "10.0.0.0/8"},
                    {"QORA_LOGIN_THROTTLE_ADDRESS", "1000/1"},
                    {"QORA_LOGIN_THROTTLE_PAIR", "1/30"}});
  const std::string email = support::unique("untrusted-") + "@example.com";
  ASSERT_EQ(server.send(support::registration(email)).status, 201);
  const auto attempt = [&](const std::string& forwarded) {
    return server.send(support::post("/v1/auth/login", support::credentials(email, kWrongPassword),
                                     "X-Forwarded-For: " + forwarded + "\r\n"));
  };
  EXPECT_EQ(attempt(freshClient()).status, 401);
  EXPECT_EQ(attempt(freshClient()).status, 429);
}

// Refusals are counted by rule, and as 429s among the requests.
TEST(LoginThrottleAddress, RefusalsAreCountedInMetrics) {
  const auto metricsPort = static_cast<std::uint16_t>(support::freePort());
  ServedApi server({{"QORA_LOGIN_THROTTLE", "on"},
                    {"QORA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)},
                    {"QORA_TRUSTED_PROXIES", "127.0.0.1"},
                    {"QORA_LOGIN_THROTTLE_ADDRESS", "1/60"}});
  const std::string client = "X-Forwarded-For: " + freshClient() + "\r\n";
  const std::string email = support::unique("counted-") + "@example.com";
  for (const int status : {401, 429, 429}) {
    EXPECT_EQ(
        server.send(support::post("/v1/auth/login", support::credentials(email), client)).status,
        status);
  }
  support::RawClient scraper(metricsPort);
  const std::string scraped =
      scraper.roundTrip(support::get("/metrics")).value_or(ParsedResponse{}).body;
  EXPECT_THAT(scraped, HasSubstr("qora_login_throttled_total{rule=\"address\"} 2\n"));
  EXPECT_THAT(scraped, HasSubstr("qora_login_throttled_total{rule=\"pair\"} 0\n"));
  EXPECT_THAT(scraped,
              HasSubstr("qora_http_requests_total{method=\"POST\",route=\"/v1/auth/login\","
                        "code=\"429\"} 2\n"));
  EXPECT_THAT(scraped, HasSubstr("qora_logins_total{result=\"unavailable\"} 0\n"));
}

// With Redis out of reach, attempts go through uncounted and the log says so once.
TEST(LoginThrottleAddress, UnreachableRedisLetsAttemptsThrough) {
  ServedApi server({{"QORA_LOGIN_THROTTLE", "on"},
                    {"QORA_REDIS_ADDR", "127.0.0.1:" + std::to_string(support::freePort())},
                    {"QORA_LOGIN_THROTTLE_PAIR", "1/30"}});
  const std::string email = support::unique("no-redis-") + "@example.com";
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(server.send(support::login(email)).status, 401);
  }
  const std::string output = server.process().output();
  const std::string said = "login throttle unavailable";
  ASSERT_THAT(output, HasSubstr(said));
  EXPECT_EQ(output.find(said), output.rfind(said));
}

}  // namespace
}  // namespace qora
