// Three instances behind HAProxy, restarted one at a time while several clients register, log
// in, read their account and the catalogue, and log out: no client may see a failure.
//
// QORA_TEST_SCALE_DRAIN_SECONDS (default 3) sets the instances' drain; 0 shows what a restart
// costs without it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "scale/load_balancer.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

constexpr int kAccountClients = 4;
constexpr int kReaders = 4;

std::chrono::seconds drainSeconds() {
  const char* value = std::getenv("QORA_TEST_SCALE_DRAIN_SECONDS");
  return std::chrono::seconds(value != nullptr && *value != '\0' ? std::atoi(value) : 3);
}

// What the clients saw go wrong, and the accounts they made; touched only on the load
// client's thread until it has ended.
struct Outcomes {
  std::vector<std::string> failures;
  std::vector<std::string> registered;

  // True when the exchange got `status`; otherwise records what came instead.
  bool expect(const support::Exchange& exchange, int status) {
    if (exchange.response && exchange.response->status == status) {
      return true;
    }
    const std::string line = exchange.request.substr(0, exchange.request.find('\r'));
    failures.push_back(line + " -> " +
                       (exchange.response ? std::to_string(exchange.response->status) + " " +
                                                exchange.response->body
                                          : exchange.failure));
    return false;
  }
};

// One account's life, over and over: register, read it, the catalogue, log in again, log out,
// and see the logged-out session refused.
class AccountCycle {
 public:
  AccountCycle(Outcomes& outcomes, int client) : outcomes_(outcomes), client_(client) {}

  std::optional<support::NextRequest> operator()(const support::Exchange* previous) {
    if (previous == nullptr || !outcomes_.expect(*previous, kExpected[step_])) {
      return start();
    }
    const support::ParsedResponse& response = *previous->response;
    switch (step_) {
      case kRegister:
        outcomes_.registered.push_back(email_);
        cookie_ = support::sessionCookie(response);
        return next(kMe, support::get("/v1/me", cookie_));
      case kMe:
        return next(kProducts, support::get("/v1/products"));
      case kProducts:
        return next(kLogin, support::login(email_));
      case kLogin:
        cookie_ = support::sessionCookie(response);
        return next(kLogout, support::post("/v1/auth/logout", "", cookie_));
      case kLogout:
        return next(kMeLoggedOut, support::get("/v1/me", cookie_));
      default:
        return start();
    }
  }

 private:
  enum Step { kRegister, kMe, kProducts, kLogin, kLogout, kMeLoggedOut };
  static constexpr int kExpected[] = {201, 200, 200, 200, 204, 401};

  std::optional<support::NextRequest> start() {
    email_ = support::unique("scale-" + std::to_string(client_) + "-") + "@example.com";
    return next(kRegister, support::registration(email_));
  }
  std::optional<support::NextRequest> next(Step step, std::string request) {
    step_ = step;
    return support::NextRequest{std::move(request), 20ms};
  }

  Outcomes& outcomes_;
  int client_;
  Step step_ = kRegister;
  std::string email_;
  std::string cookie_;
};

// Reads that need no password hashing: the account behind `cookie`, and the catalogue.
class Reader {
 public:
  Reader(Outcomes& outcomes, std::string cookie)
      : outcomes_(outcomes), cookie_(std::move(cookie)) {}

  std::optional<support::NextRequest> operator()(const support::Exchange* previous) {
    if (previous != nullptr) {
      outcomes_.expect(*previous, 200);
    }
    me_ = !me_;
    return support::NextRequest{
        me_ ? support::get("/v1/me", cookie_) : support::get("/v1/products"), 5ms};
  }

 private:
  Outcomes& outcomes_;
  std::string cookie_;
  bool me_ = false;
};

support::ParsedResponse send(std::uint16_t port, const std::string& request) {
  support::RawClient client(port, 30s);
  auto response = client.roundTrip(request);
  EXPECT_TRUE(response) << request;
  return response.value_or(support::ParsedResponse{});
}

TEST(RollingRestart, NoRequestFailsWhileEachInstanceRestarts) {
  const std::chrono::seconds drain = drainSeconds();
  std::vector<std::unique_ptr<support::Instance>> instances;
  std::array<std::uint16_t, support::LoadBalancer::kInstances> ports{};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ports[i] = static_cast<std::uint16_t>(support::freePort());
    instances.push_back(
        std::make_unique<support::Instance>("api" + std::to_string(i + 1), ports[i], drain));
    instances.back()->start();
  }
  const support::LoadBalancer balancer(ports, support::LoadBalancer::PlainHttp::kServed,
                                       support::LoadBalancer::LoginLimit::kLifted);

  const std::string readerEmail = support::unique("scale-reader-") + "@example.com";
  const auto reader = send(balancer.port(), support::registration(readerEmail));
  ASSERT_EQ(reader.status, 201) << reader.body;
  const std::string readerCookie = support::sessionCookie(reader);

  Outcomes outcomes;
  std::vector<support::Script> scripts;
  for (int i = 0; i < kAccountClients; ++i) {
    scripts.emplace_back([cycle = std::make_shared<AccountCycle>(outcomes, i)](
                             const support::Exchange* previous) { return (*cycle)(previous); });
  }
  for (int i = 0; i < kReaders; ++i) {
    scripts.emplace_back([read = std::make_shared<Reader>(outcomes, readerCookie)](
                             const support::Exchange* previous) { return (*read)(previous); });
  }
  support::LoadClient load({.port = balancer.port()}, std::move(scripts));
  std::this_thread::sleep_for(1s);

  for (auto& instance : instances) {
    const int downBefore = balancer.transitions(instance->name(), "DOWN");
    EXPECT_EQ(instance->stop(drain + 12s), 0) << instance->name();
    instance->start();
    // Once HAProxy has seen it down, the next one waits until it is back in the rotation.
    const int down = balancer.transitions(instance->name(), "DOWN");
    if (drain.count() > 0) {
      EXPECT_GT(down, downBefore) << "HAProxy never took " << instance->name() << " out";
    }
    for (int wait = 0;
         wait < 200 && down > downBefore && balancer.transitions(instance->name(), "UP") < down;
         ++wait) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(balancer.transitions(instance->name(), "UP"), down) << balancer.log();
  }
  std::this_thread::sleep_for(1s);
  load.stop();
  load.wait();

  const std::vector<support::Exchange> exchanges = load.exchanges();
  std::cout << "[ scale ] drain " << drain.count() << " s: " << exchanges.size() << " exchanges, "
            << outcomes.registered.size() << " registrations, " << outcomes.failures.size()
            << " failed\n";
  for (const std::string& failure : outcomes.failures) {
    std::cout << "[ scale ] failed: " << failure << "\n";
  }
  EXPECT_THAT(outcomes.failures, ::testing::IsEmpty());
  EXPECT_GT(outcomes.registered.size(), 10u) << "the load hardly ran";

  // Every registration that was answered 201 has its row.
  support::SqlSession sql;
  std::string list = "{";
  for (const std::string& email : outcomes.registered) {
    list += (list.size() > 1 ? "," : "") + email;
  }
  list += "}";
  EXPECT_EQ(sql.exec("SELECT count(*) FROM users WHERE email = ANY($1::text[])", {list}),
            std::to_string(outcomes.registered.size()));

  // A session made through one instance is known to each of the others.
  const std::string email = support::unique("scale-shared-") + "@example.com";
  const auto registered = send(instances[0]->port(), support::registration(email));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string cookie = support::sessionCookie(registered);
  for (auto& instance : instances) {
    EXPECT_EQ(send(instance->port(), support::get("/v1/me", cookie)).status, 200)
        << instance->name();
  }
}

}  // namespace
}  // namespace qora
