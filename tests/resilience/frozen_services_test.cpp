// PostgreSQL, then Redis, frozen (their processes stopped, as a hung or cut-off server looks)
// and then stopped, each in turn, under a steady load: users are told the truth, nobody waits
// for a server that no longer answers, and everything works again, with the same session,
// seconds after it is back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <set>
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

// How long each fault lasts, how long the server may take to give a silent server up, and how
// long after the server is back requests may still fail.
constexpr auto kFaultFor = 8s;
constexpr auto kGivingUp = 5s;
constexpr auto kRecovery = 3s;
// After the recovery time, how long requests are looked at for being served again: half of the
// second before the next fault, so that none of them runs into that one.
constexpr auto kLookedAt = 500ms;
// Nothing but the first requests of a freeze waits longer than this, against the 15 s deadline.
constexpr auto kLongestWait = 6s;

struct Fault {
  std::string action;  // freeze or stop
  std::string service;
  Clock::time_point began;
  Clock::time_point ended;  // thawed or started again
};

// The server's ERROR and WARN records but readiness failures, for a failure's report.
std::string errorRecords(const std::string& output) {
  std::string records;
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    if (line.find("\"level\":\"INFO\"") == std::string::npos &&
        line.find("readiness check failed") == std::string::npos) {
      records += line + "\n";
    }
    at = end + 1;
  }
  return records;
}

class FrozenServices : public ::testing::Test {
 protected:
  FrozenServices() {
    const auto registered = api_.send(support::registration(email_));
    EXPECT_EQ(registered.status, 201) << registered.body;
    cookie_ = support::sessionCookie(registered);
  }

  Fault inflict(const std::string& action, const std::string& service) {
    Fault fault{action, service, Clock::now(), {}};
    support::services(action, service);
    std::this_thread::sleep_for(kFaultFor);
    support::services(action == "freeze" ? "thaw" : "start", service);
    fault.ended = Clock::now();
    std::this_thread::sleep_for(kRecovery + 1s);
    return fault;
  }

  const Fault* during(const support::Exchange& exchange) const {
    for (const Fault& fault : faults_) {
      if (exchange.ended >= fault.began && exchange.sent <= fault.ended + kRecovery) {
        return &fault;
      }
    }
    return nullptr;
  }

  // Sessions opened before Redis was stopped are gone with it.
  bool sessionsLost(const support::Exchange& exchange) const {
    for (const Fault& fault : faults_) {
      if (fault.action == "stop" && fault.service == "redis" && exchange.sent >= fault.began) {
        return true;
      }
    }
    return false;
  }

  std::vector<support::Script> load() {
    std::vector<support::Script> scripts;
    // Many connections with pauses: new requests keep coming while earlier ones wait.
    for (int i = 0; i < 8; ++i) {
      scripts.push_back(support::repeating(support::get("/v1/me", cookie_), 100ms));
    }
    for (int i = 0; i < 3; ++i) {
      scripts.push_back(support::repeating(support::login(email_), 200ms));
    }
    // Log in, log out with that session, then ask who is logged in with it.
    for (int i = 0; i < 3; ++i) {
      scripts.emplace_back(
          [this, step = 0, cookie = std::string()](
              const support::Exchange* previous) mutable -> std::optional<support::NextRequest> {
            if (step == 1 && previous->response) {
              cookie = support::sessionCookie(*previous->response);
            }
            if (step == 2 && previous->response && previous->response->status == 204) {
              const std::lock_guard lock(mutex_);
              loggedOut_.insert(cookie);
            }
            const int now = step;
            step = (step + 1) % 3;
            if (now == 0 || cookie.empty()) {
              step = 1;
              return support::NextRequest{support::login(email_), 200ms};
            }
            return support::NextRequest{now == 1 ? support::post("/v1/auth/logout", "", cookie)
                                                 : support::get("/v1/me", cookie)};
          });
    }
    return scripts;
  }

  // Why an exchange is not what its user should have been told; empty when it is.
  std::string fault(const support::Exchange& exchange) const {
    if (!exchange.response) {
      return "no answer: " + exchange.failure;
    }
    const support::ParsedResponse& response = *exchange.response;
    const Fault* fault = during(exchange);
    const bool mayFail = fault != nullptr && support::isUnavailable(response);
    if (exchange.request.starts_with("POST /v1/auth/login ")) {
      return response.status == 200 || mayFail ? "" : "a login with the right password answered";
    }
    if (exchange.request.starts_with("POST /v1/auth/logout ")) {
      // 500 keeps the cookie; 204 is checked afterwards: the session must be gone.
      return response.status == 204 || mayFail ? "" : "a logout answered";
    }
    const std::string cookie = exchange.request.substr(exchange.request.find("Cookie: "));
    const bool ownSession = cookie.starts_with(cookie_);
    if (response.status == 200 || mayFail) {
      return {};
    }
    if (response.status == 401 && (!ownSession || sessionsLost(exchange))) {
      return {};  // logged out, or lost with a Redis that keeps nothing
    }
    return "a valid session's /v1/me answered";
  }

  const std::string email_ = support::unique("frozen-") + "@example.com";
  support::ServedApi api_;
  std::string cookie_;
  std::vector<Fault> faults_;
  std::mutex mutex_;
  std::set<std::string> loggedOut_;
};

TEST_F(FrozenServices, UsersAreToldTheTruthAndNobodyWaitsForASilentServer) {
  ASSERT_FALSE(cookie_.empty());
  support::LoadClient client({.port = api_.port()}, load());
  std::this_thread::sleep_for(1s);
  // Redis stopped last: it keeps no session across a restart.
  for (const auto& [action, service] : std::vector<std::pair<std::string, std::string>>{
           {"freeze", "postgres"}, {"stop", "postgres"}, {"freeze", "redis"}, {"stop", "redis"}}) {
    faults_.push_back(inflict(action, service));
  }
  client.stop();
  client.wait();

  std::map<std::string, int> tally;
  int faults = 0;
  for (const support::Exchange& exchange : client.exchanges()) {
    const std::string route = exchange.request.substr(0, exchange.request.find(" HTTP/1.1"));
    ++tally[route.substr(0, route.find(' ', 5)) + " " +
            (exchange.response ? std::to_string(exchange.response->status) : "none")];
    std::string why = fault(exchange);
    const Clock::duration took = exchange.ended - exchange.sent;
    const Fault* during = this->during(exchange);
    // Once the server has been given up, requests are answered at once, but for the one that
    // asks a silent Redis whether it answers again, within a command's 3 s time limit.
    if (why.empty() && during != nullptr && exchange.sent >= during->began + kGivingUp &&
        exchange.sent < during->ended && took > 4s) {
      why = "waited for a server known to be gone";
    }
    if (why.empty() && took > kLongestWait) {
      why = "waited too long";
    }
    if (!why.empty() && ++faults <= 10) {
      ADD_FAILURE() << why << ": " << route << " "
                    << (exchange.response ? std::to_string(exchange.response->status) : "none")
                    << " after " << support::millis(took) << " ms, sent "
                    << support::millis(exchange.sent - faults_.front().began)
                    << " ms after the first fault";
    }
  }
  EXPECT_EQ(faults, 0);
  for (const auto& [what, count] : tally) {
    std::cout << "[ frozen ] " << what << ": " << count << "\n";
  }

  for (const Fault& fault : faults_) {
    Clock::duration early{};
    Clock::duration late{};
    for (const support::Exchange& exchange : client.exchanges()) {
      if (exchange.sent >= fault.began && exchange.sent < fault.ended) {
        Clock::duration& slowest = exchange.sent < fault.began + kGivingUp ? early : late;
        slowest = std::max(slowest, exchange.ended - exchange.sent);
      }
    }
    std::cout << "[ frozen ] " << fault.action << " " << fault.service
              << ": slowest answer to a request sent in the first " << support::millis(kGivingUp)
              << " ms " << support::millis(early) << " ms, later " << support::millis(late)
              << " ms\n";
  }

  // Back to normal within the recovery time of each fault, the same session included (Redis
  // stopped last takes it along).
  for (const Fault& fault : faults_) {
    for (const char* route : {"GET /v1/me ", "POST /v1/auth/login "}) {
      int served = 0;
      int failed = 0;
      for (const support::Exchange& exchange : client.exchanges()) {
        // The /v1/me requests of the first session; logins of any connection.
        const bool ours = route[0] != 'G' || exchange.request.find(cookie_) != std::string::npos;
        if (exchange.request.starts_with(route) && ours &&
            exchange.sent >= fault.ended + kRecovery &&
            exchange.sent < fault.ended + kRecovery + kLookedAt) {
          ++(exchange.response && exchange.response->status == 200 ? served : failed);
        }
      }
      if (!(fault.action == "stop" && fault.service == "redis" && route[0] == 'G')) {
        EXPECT_GT(served, 0) << route << " after " << fault.action << " " << fault.service;
        EXPECT_EQ(failed, 0) << route << " after " << fault.action << " " << fault.service;
        if (failed > 0) {
          for (const support::Exchange& exchange : client.exchanges()) {
            if (exchange.request.starts_with(route) && exchange.sent >= fault.ended + kRecovery &&
                exchange.sent < fault.ended + kRecovery + kLookedAt &&
                !(exchange.response && exchange.response->status == 200)) {
              std::cout << "[ frozen ] not served " << support::millis(exchange.sent - fault.ended)
                        << " ms after the end: "
                        << (exchange.response ? exchange.response->body : exchange.failure) << "\n";
            }
          }
          std::cout << errorRecords(api_.process().output());
        }
      }
    }
  }
  // Every logout answered 204 ended its session for good.
  for (const std::string& cookie : loggedOut_) {
    EXPECT_EQ(api_.send(support::get("/v1/me", cookie)).status, 401) << cookie;
  }
  std::cout << "[ frozen ] " << loggedOut_.size() << " logouts answered 204, each session gone\n";
  for (const std::string message :
       {"database server not answering", "redis server not answering"}) {
    EXPECT_THAT(api_.process().output(), ::testing::HasSubstr(R"("msg":")" + message + "\""));
  }
}

}  // namespace
}  // namespace qora
