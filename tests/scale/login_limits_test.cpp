// The login limits of deploy/haproxy.cfg, through the real HAProxy in front of instances that
// throttle logins and trust it as their proxy.

#include <gtest/gtest.h>

#include "httpapi/messages.hpp"
#include "scale/load_balancer.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/raw_http.hpp"

namespace qora {
namespace {

class ProxiedLogins : public ::testing::Test {
 protected:
  // Instances whose own address limit stays out of the way unless a test sets one.
  void start(const support::Environment& limits) {
    support::Environment settings{{"QORA_LOGIN_THROTTLE", "on"},
                                  {"QORA_TRUSTED_PROXIES", "127.0.0.1"},
                                  {"QORA_LOGIN_THROTTLE_ADDRESS", "1000/60"}};
    for (const auto& [name, value] : limits) {
      settings[name] = value;
    }
    std::array<std::uint16_t, support::LoadBalancer::kInstances> ports{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
      ports[i] = static_cast<std::uint16_t>(support::freePort());
      instances_.push_back(std::make_unique<support::Instance>(
          "api" + std::to_string(i + 1), ports[i], std::chrono::seconds(0), settings));
      instances_.back()->start();
    }
    balancer_ = std::make_unique<support::LoadBalancer>(ports);
  }

  support::ParsedResponse send(const std::string& request) const {
    support::RawClient client(balancer_->port());
    return client.roundTrip(request).value_or(support::ParsedResponse{});
  }

  std::vector<std::unique_ptr<support::Instance>> instances_;
  std::unique_ptr<support::LoadBalancer> balancer_;
};

// Whatever a client claims in these headers, the instances count the address it connected
// from: two failures under different claimed addresses are one client's.
TEST_F(ProxiedLogins, ClientSentAddressesAreDropped) {
  start({{"QORA_LOGIN_THROTTLE_PAIR", "1/30"}});
  const std::string email = support::unique("proxied-") + "@example.com";
  const std::string wrong = support::credentials(email, "not-the-password");
  const std::string claims[] = {
      "X-Forwarded-For: 203.0.113.1\r\nX-Real-IP: 203.0.113.1\r\nTrue-Client-IP: 203.0.113.1\r\n",
      "X-Forwarded-For: 203.0.113.2\r\nX-Real-IP: 203.0.113.2\r\nTrue-Client-IP: 203.0.113.2\r\n",
  };
  EXPECT_EQ(send(support::post("/v1/auth/login", wrong, claims[0])).status, 401);
  const support::ParsedResponse second = send(support::post("/v1/auth/login", wrong, claims[1]));
  EXPECT_EQ(second.status, 429) << balancer_->log();
  EXPECT_EQ(second.header("RateLimit-Policy"), "\"pair\";q=1;w=30");
}

// More than 60 credential requests a minute from one address are answered by the proxy,
// in the instances' own form; other routes are not counted.
TEST_F(ProxiedLogins, FloodIsAnsweredByTheProxy) {
  start({});
  const std::string malformed = support::post("/v1/auth/login", R"({"email":"x"})");
  for (int request = 0; request < 60; ++request) {
    ASSERT_EQ(send(malformed).status, 400) << request;
  }
  const support::ParsedResponse refused = send(malformed);
  ASSERT_EQ(refused.status, 429) << balancer_->log();
  EXPECT_EQ(refused.body, support::errorBody(httpapi::messages::kTooManyAttempts));
  EXPECT_EQ(refused.header("Retry-After"), "60");
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(send(support::get("/v1/products")).status, 200);
}

}  // namespace
}  // namespace qora
