// Steady load while PostgreSQL, then Redis, goes away and comes back: the server stays up,
// answers only with the failures its routes document, and recovers without a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "httpapi/messages.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long readiness may take to follow a service down and up again, and how long after the
// service is back requests may still fail.
constexpr auto kTurnaround = 2s;
constexpr auto kDownFor = 3s;
constexpr auto kObserveFor = 3s;
// A request ends by its 15 s deadline, give or take the scheduling of a busy machine.
constexpr auto kLongestAnswer = 16s;

const std::string kClearing = "qora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

enum class Kind { kMe, kLogin, kReady };

Kind kindOf(const support::Exchange& exchange) {
  if (exchange.request.starts_with("GET /v1/me ")) {
    return Kind::kMe;
  }
  if (exchange.request.starts_with("POST /v1/auth/login ")) {
    return Kind::kLogin;
  }
  return Kind::kReady;
}

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::kMe:
      return "/v1/me";
    case Kind::kLogin:
      return "login";
    case Kind::kReady:
      return "/readyz";
  }
  return "";
}

// The session cookie that the /v1/me connections send: the latest one a login opened.
class SharedCookie {
 public:
  explicit SharedCookie(std::string cookie) : cookie_(std::move(cookie)) {}
  std::string get() const {
    const std::lock_guard lock(mutex_);
    return cookie_;
  }
  void set(std::string cookie) {
    const std::lock_guard lock(mutex_);
    cookie_ = std::move(cookie);
  }

 private:
  mutable std::mutex mutex_;
  std::string cookie_;
};

struct Outage {
  std::string service;
  Clock::time_point stopping;  // the stop command began
  Clock::time_point down;      // it returned: the service is gone
  Clock::time_point starting;  // the start command began
  Clock::time_point up;        // it returned: the service answers again

  // Whether the exchange ran while the service was away or had only just come back.
  bool spans(const support::Exchange& exchange) const {
    return exchange.ended >= stopping && exchange.sent <= up + kTurnaround;
  }
};

Outage interrupt(const std::string& service) {
  Outage outage{service, Clock::now(), {}, {}, {}};
  support::services("stop", service);
  outage.down = Clock::now();
  std::this_thread::sleep_for(kDownFor);
  outage.starting = Clock::now();
  support::services("start", service);
  outage.up = Clock::now();
  return outage;
}

std::string cookieSent(const support::Exchange& exchange) {
  const std::size_t start = exchange.request.find("Cookie: ");
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t end = exchange.request.find("\r\n", start);
  return exchange.request.substr(start, end + 2 - start);
}

class Outages : public ::testing::Test {
 protected:
  Outages() {
    const auto registered = api_.send(support::registration(email_));
    EXPECT_EQ(registered.status, 201) << registered.body;
    firstCookie_ = support::sessionCookie(registered);
  }

  // Why an exchange is not an answer its route may give at that moment; empty when it is.
  std::string fault(const support::Exchange& exchange) const {
    if (!exchange.response) {
      return "no answer: " + exchange.failure;
    }
    if (exchange.ended - exchange.sent > kLongestAnswer) {
      return "answered only after the request deadline";
    }
    const support::ParsedResponse& response = *exchange.response;
    const bool databaseAway = database_.spans(exchange);
    const bool redisAway = redis_.spans(exchange);
    switch (kindOf(exchange)) {
      case Kind::kReady:
        if (response.status == 200 && response.body == "{\"status\":\"ready\"}\n") {
          return {};
        }
        if ((databaseAway || redisAway) && response.status == 503 &&
            response.body == "{\"status\":\"not_ready\"}\n") {
          return {};
        }
        break;
      case Kind::kMe: {
        const bool expired = support::isError(response, 401, httpapi::messages::kSessionExpired) &&
                             response.headerValues("Set-Cookie") == std::vector{kClearing};
        // Either store away: the session is not in question, and the cookie stays.
        const bool unavailable = (databaseAway || redisAway) && support::isUnavailable(response);
        // Redis keeps nothing across a restart: sessions opened before it are gone for good.
        const auto issued = issued_.find(cookieSent(exchange));
        if (issued == issued_.end()) {
          return "sent a cookie no login opened";
        }
        if (exchange.sent >= redis_.down && issued->second < redis_.down) {
          return expired || unavailable ? "" : "a session lost with Redis did not answer 401";
        }
        if (response.status == 200 &&
            response.body.starts_with(R"({"data":{"email":")" + email_ + "\"")) {
          return {};
        }
        if (unavailable) {
          return {};
        }
        break;
      }
      case Kind::kLogin:
        // The right password: never told it is wrong.
        if (response.status == 200 && !support::sessionCookie(response).empty()) {
          return {};
        }
        if ((databaseAway || redisAway) && support::isUnavailable(response)) {
          return {};
        }
        break;
    }
    return "unexpected answer " + std::to_string(response.status) + " " + response.body;
  }

  // Readiness turned within the turnaround both ways, and never claimed more than it knew.
  void expectReadinessFollows(const Outage& outage,
                              const std::vector<support::Exchange>& probes) const {
    std::optional<Clock::duration> turnedDown;
    std::optional<Clock::duration> turnedUp;
    for (const support::Exchange& probe : probes) {
      const int status = probe.response ? probe.response->status : 0;
      if (status == 503 && probe.ended >= outage.stopping && !turnedDown) {
        turnedDown = probe.ended - outage.stopping;
      }
      if (status == 200 && probe.ended >= outage.up && !turnedUp) {
        turnedUp = probe.ended - outage.up;
      }
      if (probe.sent >= outage.down && probe.ended <= outage.starting) {
        EXPECT_EQ(status, 503) << outage.service << " was down";
      }
      if (probe.sent >= outage.up + kTurnaround && probe.sent <= outage.up + kObserveFor) {
        EXPECT_EQ(status, 200) << outage.service << " was back";
      }
    }
    ASSERT_TRUE(turnedDown) << outage.service;
    ASSERT_TRUE(turnedUp) << outage.service;
    // The service is gone at some moment while its stop command runs.
    EXPECT_LE(*turnedDown, outage.down - outage.stopping + kTurnaround) << outage.service;
    EXPECT_LE(*turnedUp, kTurnaround) << outage.service;
    std::cout << "[ outage ] " << outage.service << ": /readyz 503 " << support::millis(*turnedDown)
              << " ms after the stop began (the stop took "
              << support::millis(outage.down - outage.stopping) << " ms), 200 "
              << support::millis(*turnedUp) << " ms after the start returned\n";
  }

  // Every kind of request succeeded again once the service had been back a while, before
  // `until`.
  void expectRecovered(const Outage& outage, Clock::time_point until,
                       const std::vector<support::Exchange>& exchanges) const {
    for (const Kind kind : {Kind::kMe, Kind::kLogin, Kind::kReady}) {
      const bool succeeded = std::any_of(exchanges.begin(), exchanges.end(), [&](const auto& e) {
        return kindOf(e) == kind && e.sent >= outage.up + kTurnaround && e.ended <= until &&
               e.response && e.response->status == 200;
      });
      EXPECT_TRUE(succeeded) << nameOf(kind) << " never succeeded after " << outage.service
                             << " came back";
    }
  }

  std::vector<support::Script> load(SharedCookie& cookie) const {
    std::vector<support::Script> scripts;
    for (int i = 0; i < 4; ++i) {
      scripts.emplace_back(
          [&cookie](const support::Exchange*) -> std::optional<support::NextRequest> {
            return support::NextRequest{support::get("/v1/me", cookie.get()), 20ms};
          });
    }
    for (int i = 0; i < 2; ++i) {
      scripts.emplace_back([&cookie, this](const support::Exchange* previous)
                               -> std::optional<support::NextRequest> {
        const bool succeeded = previous && previous->response && previous->response->status == 200;
        if (succeeded) {
          cookie.set(support::sessionCookie(*previous->response));
        }
        // Failed logins come back at once: a short pause keeps them from flooding the run.
        return support::NextRequest{support::login(email_), previous && !succeeded ? 10ms : 0ms};
      });
    }
    scripts.push_back(support::repeating(support::get("/readyz"), 100ms));
    return scripts;
  }

  const std::string email_ = support::unique("outage-") + "@example.com";
  support::ServedApi api_;
  std::string firstCookie_;
  Outage database_;
  Outage redis_;
  std::map<std::string, Clock::time_point> issued_;  // session cookie -> when it was opened
};

TEST_F(Outages, ServerRidesOutPostgresAndRedisRestartsUnderLoad) {
  ASSERT_FALSE(firstCookie_.empty());
  issued_[firstCookie_] = Clock::now();
  SharedCookie cookie(firstCookie_);
  support::LoadClient client({.port = api_.port()}, load(cookie));

  std::this_thread::sleep_for(1500ms);
  database_ = interrupt("postgres");
  std::this_thread::sleep_for(kObserveFor);
  redis_ = interrupt("redis");
  std::this_thread::sleep_for(kObserveFor);
  client.stop();
  client.wait();

  EXPECT_TRUE(api_.process().running()) << api_.process().errors();
  const std::vector<support::Exchange> exchanges = client.exchanges();
  std::vector<support::Exchange> probes;
  for (const support::Exchange& exchange : exchanges) {
    if (kindOf(exchange) == Kind::kLogin && exchange.response && exchange.response->status == 200) {
      issued_[support::sessionCookie(*exchange.response)] = exchange.ended;
    }
    if (kindOf(exchange) == Kind::kReady) {
      probes.push_back(exchange);
    }
  }

  std::map<std::string, int> tally;
  int faults = 0;
  for (const support::Exchange& exchange : exchanges) {
    const std::string status =
        exchange.response ? std::to_string(exchange.response->status) : "none";
    ++tally[std::string(nameOf(kindOf(exchange))) + " " + status];
    const std::string why = fault(exchange);
    if (!why.empty() && ++faults <= 10) {
      ADD_FAILURE() << nameOf(kindOf(exchange)) << " sent "
                    << support::millis(exchange.sent - database_.stopping)
                    << " ms after the first stop: " << why;
    }
  }
  EXPECT_EQ(faults, 0);
  for (const auto& [what, count] : tally) {
    std::cout << "[ outage ] " << what << ": " << count << "\n";
  }

  expectReadinessFollows(database_, probes);
  expectReadinessFollows(redis_, probes);
  expectRecovered(database_, redis_.stopping, exchanges);
  expectRecovered(redis_, Clock::now(), exchanges);

  for (const std::string service : {"database", "redis"}) {
    EXPECT_THAT(
        api_.process().output(),
        ::testing::HasSubstr(R"("msg":"readiness check failed","error":")" + service + ": "));
  }
  api_.process().signal(SIGTERM);
  EXPECT_EQ(api_.process().waitExit(12s), 0);
  EXPECT_EQ(api_.process().errors(), "");
}

}  // namespace
}  // namespace qora
