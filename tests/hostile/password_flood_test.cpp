// A flood of logins from one client must not hold up another client's: the password workers
// serve each client's line in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::Exchange;
using support::NextRequest;

Exchange::Clock::duration median(std::vector<Exchange::Clock::duration> durations) {
  if (durations.empty()) {
    return Exchange::Clock::duration::max();
  }
  std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
  return durations[durations.size() / 2];
}

TEST(PasswordFlood, AnotherClientsLoginsGoAheadOfTheFlood) {
  support::ServedApi server(support::Environment{{"QORA_TRUSTED_PROXIES", "127.0.0.1"}});
  const std::string email = support::unique("flooded-") + "@example.com";
  ASSERT_EQ(server.send(support::registration(email)).status, 201);

  const std::string flood = support::post(
      "/v1/auth/login", support::credentials(support::unique("nobody-") + "@example.com"),
      "X-Forwarded-For: 203.0.113.66\r\n");
  const std::string trickle = support::post("/v1/auth/login", support::credentials(email),
                                            "X-Forwarded-For: 198.51.100.7\r\n");
  constexpr std::size_t kFloodConnections = 100;
  std::vector<support::Script> scripts(kFloodConnections, [&flood](const Exchange*) {
    return std::optional<NextRequest>(NextRequest{flood});
  });
  scripts.emplace_back([&trickle](const Exchange*) {
    return std::optional<NextRequest>(NextRequest{trickle, 200ms});
  });
  support::LoadClient load({.port = server.port()}, std::move(scripts));
  std::this_thread::sleep_for(6s);
  load.stop();
  load.wait();

  std::vector<Exchange::Clock::duration> flooding;
  std::vector<Exchange::Clock::duration> trickling;
  for (const Exchange& exchange : load.exchanges()) {
    ASSERT_TRUE(exchange.response) << exchange.failure;
    const bool fromTrickle = exchange.connection == kFloodConnections;
    // The flood may be told to come back later; nobody is told of a failure.
    const int status = exchange.response->status;
    EXPECT_TRUE(fromTrickle ? status == 200 : (status == 401 || status == 503)) << status;
    (fromTrickle ? trickling : flooding).push_back(exchange.ended - exchange.sent);
  }
  ASSERT_GE(trickling.size(), 10U);
  EXPECT_LT(median(trickling) * 2, median(flooding))
      << std::chrono::duration_cast<std::chrono::milliseconds>(median(trickling)).count()
      << " ms against the flood's "
      << std::chrono::duration_cast<std::chrono::milliseconds>(median(flooding)).count() << " ms";
}

}  // namespace
}  // namespace qora
