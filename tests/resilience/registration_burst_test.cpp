// Registrations in bulk: every address gets exactly one account, every 201 carries a session
// that works, and overload costs answers, never data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>

#include "httpapi/messages.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

constexpr int kRegistrations = 2000;
constexpr int kAddresses = 500;
// Each address is registered this many times, by neighbouring requests, which therefore run
// at about the same moment on different connections.
constexpr int kTries = kRegistrations / kAddresses;

// What a burst of registrations came to.
struct Outcome {
  std::map<int, int> statuses;                              // status -> answers
  std::map<std::string, int> created;                       // address -> 201 answers
  std::vector<std::pair<std::string, std::string>> opened;  // address, cookie line of each 201
  std::vector<std::string> faults;
};

Outcome tally(const std::vector<support::Exchange>& exchanges, bool overloaded) {
  Outcome outcome;
  for (const support::Exchange& exchange : exchanges) {
    if (!exchange.response) {
      outcome.faults.push_back("no answer: " + exchange.failure);
      continue;
    }
    const support::ParsedResponse& response = *exchange.response;
    const std::string email = support::emailOf(exchange.request);
    ++outcome.statuses[response.status];
    if (response.status == 201) {
      ++outcome.created[email];
      const std::string cookie = support::sessionCookie(response);
      if (cookie.empty() || response.body != R"({"data":{"email":")" + email +
                                                 R"(","role":"user"}})"
                                                 "\n") {
        outcome.faults.push_back("201 without a session or with body " + response.body);
      }
      outcome.opened.emplace_back(email, cookie);
      continue;
    }
    // Overloaded, the workers refuse what they could not finish in time (503, come back after
    // Retry-After) or the deadline passes (500): either way nothing was stored.
    const bool unavailable =
        response.body == support::errorBody(httpapi::messages::kAccountUnavailable) &&
        (response.status == 500 || (response.status == 503 && response.header("Retry-After")));
    const bool documented = (response.status == 409 &&
                             response.body == support::errorBody(httpapi::messages::kEmailTaken)) ||
                            (overloaded && unavailable);
    if (!documented) {
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(exchange.ended - exchange.sent);
      outcome.faults.push_back(std::to_string(response.status) + " " + response.body + " after " +
                               std::to_string(took.count()) + " ms");
    }
  }
  return outcome;
}

class RegistrationBursts : public ::testing::Test {
 protected:
  std::string address(int request) const {
    return prefix_ + std::to_string(request / kTries) + "@example.com";
  }

  // Sends the registrations over `connections` keep-alive connections that each take the next
  // one until none is left.
  std::vector<support::Exchange> register_(std::size_t connections) {
    std::atomic<int> next{0};
    std::vector<support::Script> scripts(
        connections,
        [this, &next](const support::Exchange*) -> std::optional<support::NextRequest> {
          const int request = next++;
          if (request >= kRegistrations) {
            return std::nullopt;
          }
          return support::NextRequest{support::registration(address(request))};
        });
    const auto started = std::chrono::steady_clock::now();
    support::LoadClient client({.port = api_.port(), .exchangeTimeout = 60s}, std::move(scripts));
    client.wait();
    std::cout << "[ burst ] " << kRegistrations << " registrations over " << connections
              << " connections took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    return client.exchanges();
  }

  int rows() {
    return std::stoi(sql_.exec("SELECT count(*) FROM users WHERE email LIKE $1", {prefix_ + "%"}));
  }

  // Each session opened resolves to its own account.
  void expectSessionsResolve(const Outcome& outcome) const {
    support::RawClient client(api_.port(), 30s);
    for (const auto& [email, cookie] : outcome.opened) {
      const auto me = client.roundTrip(support::get("/v1/me", cookie));
      ASSERT_TRUE(me) << email;
      EXPECT_EQ(me->status, 200) << email << " " << me->body;
      EXPECT_THAT(me->body, ::testing::StartsWith(R"({"data":{"email":")" + email + "\""));
    }
  }

  void report(const Outcome& outcome) {
    for (const auto& [status, count] : outcome.statuses) {
      std::cout << "[ burst ] " << status << ": " << count << "\n";
    }
    std::cout << "[ burst ] rows: " << rows() << "\n";
    for (std::size_t i = 0; i < outcome.faults.size() && i < 10; ++i) {
      ADD_FAILURE() << outcome.faults[i];
    }
    EXPECT_EQ(outcome.faults.size(), 0u);
    for (const auto& [email, count] : outcome.created) {
      EXPECT_EQ(count, 1) << email;
    }
  }

  const std::string prefix_ = support::unique("burst-") + "-";
  support::ServedApi api_;
  support::SqlSession sql_;
};

// With 64 registrations in flight each waits for about 64 hashes on the bcrypt workers: some
// 2 s on an idle two-core machine, well within the 15 s request deadline. A machine busy with
// other work starves the low-priority workers and can push answers past it (500s, reported
// with their times).
TEST_F(RegistrationBursts, KeepAliveConnectionsLoseAndDuplicateNothing) {
  const Outcome outcome = tally(register_(64), false);
  report(outcome);
  EXPECT_EQ(outcome.statuses,
            (std::map<int, int>{{201, kAddresses}, {409, kRegistrations - kAddresses}}));
  EXPECT_EQ(outcome.created.size(), static_cast<std::size_t>(kAddresses));
  EXPECT_EQ(rows(), kAddresses);
  expectSessionsResolve(outcome);
  EXPECT_TRUE(api_.process().running());
}

TEST_F(RegistrationBursts, OverloadAnswersUnavailableButNeverLies) {
  ASSERT_GE(support::raiseOpenFileLimit(), static_cast<std::size_t>(kRegistrations) + 100);
  const Outcome outcome = tally(register_(kRegistrations), true);
  report(outcome);
  EXPECT_LE(rows(), kAddresses);
  EXPECT_GE(rows(), static_cast<int>(outcome.created.size()));
  expectSessionsResolve(outcome);
  ASSERT_TRUE(api_.process().running()) << api_.process().errors();
  EXPECT_EQ(api_.send(support::get("/healthz")).status, 200);
  EXPECT_EQ(api_.process().errors(), "");
}

}  // namespace
}  // namespace qora
