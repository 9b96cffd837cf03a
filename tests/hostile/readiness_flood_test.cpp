// A flood of readiness probes, which anyone can send: it shares its checks of the stores, logs
// users out of nothing, and leaves the log small even while a store is down.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <thread>

#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

constexpr int kFloodConnections = 256;
constexpr auto kFloodFor = 4s;

struct FloodOutcome {
  std::map<std::string, int> answers;  // "route status" -> count
  std::size_t logBytes = 0;
};

FloodOutcome flood(support::ServedApi& api, const std::string& cookie) {
  std::vector<support::Script> scripts;
  for (int i = 0; i < kFloodConnections; ++i) {
    scripts.push_back(support::repeating(support::get("/readyz")));
  }
  scripts.push_back(support::repeating(support::get("/v1/me", cookie), 20ms));
  const std::size_t logBefore = api.process().output().size();
  support::LoadClient client({.port = api.port()}, std::move(scripts));
  std::this_thread::sleep_for(kFloodFor);
  client.stop();
  client.wait();
  FloodOutcome outcome;
  for (const support::Exchange& exchange : client.exchanges()) {
    const std::string route = exchange.request.substr(4, exchange.request.find(' ', 4) - 4);
    ++outcome.answers[route + " " +
                      (exchange.response ? std::to_string(exchange.response->status) : "none")];
  }
  outcome.logBytes = api.process().output().size() - logBefore;
  for (const auto& [what, count] : outcome.answers) {
    std::cout << "[ flood ] " << what << ": " << count << "\n";
  }
  std::cout << "[ flood ] log written: " << outcome.logBytes << " bytes\n";
  return outcome;
}

TEST(ReadinessFlood, SessionsKeepWorkingAndTheLogStaysSmall) {
  support::ServedApi api;
  const auto registered =
      api.send(support::registration(support::unique("flood-") + "@example.com"));
  ASSERT_EQ(registered.status, 201);
  const std::string cookie = support::sessionCookie(registered);

  const FloodOutcome healthy = flood(api, cookie);
  EXPECT_GT(healthy.answers.at("/readyz 200"), 1000);
  EXPECT_GT(healthy.answers.at("/v1/me 200"), 10);
  EXPECT_EQ(healthy.answers.size(), 2u) << "only 200 answers";

  // With the database down every probe fails, and says so in the log, but not once each.
  support::services("stop", "postgres");
  const FloodOutcome down = flood(api, cookie);
  support::services("start", "postgres");
  EXPECT_GT(down.answers.at("/readyz 503"), 1000);
  EXPECT_LT(down.logBytes, 100'000u);
  EXPECT_EQ(down.answers.count("/v1/me 401"), 0u) << "a session was logged out";
}

}  // namespace
}  // namespace qora
