// Crowds of idle connections, the cheapest flood there is: they never take the last
// descriptor, nor keep a scrape or a load balancer's check from being answered.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/child_process.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

// Its descriptor limit, low enough for the test to reach the server's cap on its own.
constexpr int kServerDescriptors = 1024;

std::vector<std::unique_ptr<support::RawClient>> holdIdle(std::uint16_t port, int count,
                                                          const std::string& request) {
  std::vector<std::unique_ptr<support::RawClient>> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(std::make_unique<support::RawClient>(port, 2s));
    if (!request.empty()) {
      held.back()->send(request);
    }
  }
  return held;
}

TEST(ConnectionLimits, IdleConnectionsUpToTheDescriptorLimitLeaveNewRequestsAnswered) {
  ASSERT_GE(support::raiseOpenFileLimit(), static_cast<std::size_t>(kServerDescriptors) + 100);
  support::ServedApi api(
      {}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(kServerDescriptors), "--"});
  // More idle connections than the server has descriptors, each after one request.
  const auto held = holdIdle(api.port(), kServerDescriptors, support::get("/healthz"));
  std::this_thread::sleep_for(500ms);

  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    answered += support::timedGet(api.port(), "/healthz").status == 200 ? 1 : 0;
  }
  const auto login = api.send(support::registration(support::unique("crowd-") + "@example.com"));
  std::cout << "[ limits ] " << answered << " of 20 probes answered with " << held.size()
            << " idle connections held\n";
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(login.status, 201) << login.body;
  EXPECT_TRUE(api.process().running());
}

TEST(ConnectionLimits, IdleScrapeConnectionsNeverKeepAScrapeOut) {
  const int metricsPort = support::freePort();
  support::ServedApi api({{"QORA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  const auto port = static_cast<std::uint16_t>(metricsPort);
  // Sixteen connections that scrape once and stay, as many as the listener takes.
  auto held = holdIdle(port, 16, support::get("/metrics"));
  for (auto& client : held) {
    ASSERT_TRUE(client->read());
  }
  const support::TimedAnswer scrape = support::timedGet(port, "/metrics");
  EXPECT_EQ(scrape.status, 200);
  // The idlest gave way; and idle ones go after a few seconds anyway.
  EXPECT_TRUE(held.front()->closedByServer());
  std::this_thread::sleep_for(5500ms);
  EXPECT_TRUE(held.back()->closedByServer());
}

}  // namespace
}  // namespace qora
