// SIGTERM in the middle of a steady load: what the server had taken in is answered as usual,
// idle connections are closed, and the process exits 0 well within its 10 s window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

TEST(ShutdownUnderLoad, AnswersWhatItTookInAndClosesIdleConnections) {
  // A request sent this long before the signal has surely been read by the server; one sent
  // later may still sit unread in the socket when its connection is closed as idle.
  constexpr auto kSurelyRead = 100ms;
  constexpr auto kShutdownWindow = 10s;
  support::ServedApi api;
  const std::string email = support::unique("shutdown-") + "@example.com";
  const auto registered = api.send(support::registration(email));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string cookie = support::sessionCookie(registered);

  std::vector<std::unique_ptr<support::RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<support::RawClient>(api.port(), 3s));
    const auto live = idle.back()->roundTrip(support::get("/healthz"));
    ASSERT_TRUE(live);
    ASSERT_EQ(live->status, 200);
  }

  // Logins queue for bcrypt, so many are in progress at any moment; /v1/me answers at once.
  std::vector<support::Script> scripts;
  for (int i = 0; i < 8; ++i) {
    scripts.push_back(support::repeating(support::get("/v1/me", cookie), 5ms));
  }
  for (int i = 0; i < 16; ++i) {
    scripts.push_back(support::repeating(support::login(email)));
  }
  support::LoadClient client({.port = api.port()}, std::move(scripts));
  std::this_thread::sleep_for(1500ms);

  client.stop();
  const Clock::time_point signalled = Clock::now();
  api.process().signal(SIGTERM);
  for (const auto& connection : idle) {
    EXPECT_TRUE(connection->closedByServer());
    EXPECT_LT(since(signalled, Clock::now()), 1s) << "an idle connection stayed open";
  }
  const std::optional<int> status = api.process().waitExit(kShutdownWindow + 2s);
  const auto exited = since(signalled, Clock::now());
  EXPECT_EQ(status, 0);
  EXPECT_LT(exited, kShutdownWindow);
  client.wait();

  int inFlight = 0;
  int unreadAtTheEnd = 0;
  for (const support::Exchange& exchange : client.exchanges()) {
    const bool login = exchange.request.starts_with("POST /v1/auth/login ");
    if (!exchange.response) {
      // Only a request that may not have been read yet may go unanswered, and then without a
      // single byte of an answer.
      EXPECT_GE(exchange.sent, signalled - kSurelyRead) << exchange.failure;
      EXPECT_FALSE(exchange.answerStarted) << exchange.failure;
      ++unreadAtTheEnd;
      continue;
    }
    const support::ParsedResponse& response = *exchange.response;
    EXPECT_EQ(response.status, 200) << response.body;
    if (login) {
      EXPECT_FALSE(support::sessionCookie(response).empty());
    } else {
      EXPECT_THAT(response.body, ::testing::StartsWith(R"({"data":{"email":")" + email));
    }
    if (exchange.sent < signalled && exchange.ended > signalled) {
      ++inFlight;
    }
  }
  // The signal must have met requests at work, or this proved nothing.
  EXPECT_GT(inFlight, 0);
  std::cout << "[ shutdown ] " << client.exchanges().size() << " exchanges, " << inFlight
            << " answered after the signal, " << unreadAtTheEnd << " closed unread; exit after "
            << exited.count() << " ms\n";
  EXPECT_THAT(api.process().output(), ::testing::Not(::testing::HasSubstr("graceful shutdown")));
  EXPECT_EQ(api.process().errors(), "");
}

}  // namespace
}  // namespace qora
