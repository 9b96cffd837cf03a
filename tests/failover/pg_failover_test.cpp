// The server on a two-host database URL while the primary fails and its synchronous standby is
// promoted: readiness and registrations come back within seconds of the promotion, every
// registration answered 201 is on the new primary, and the process never exits.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "failover/ha_cluster.hpp"
#include "httpapi/messages.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/secrets.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counted from the return of the fault command, so the load runs for at least a second with no
// primary answering before "pg promote" is issued.
constexpr auto kOutageBeforePromotion = 1s;

// kStop runs "pg stop-primary" and kPause "pg pause-primary". It is the test's parameter, so each
// fault gets a cluster and a server of its own.
enum class Fault { kStop, kPause };

// How soon after the promotion readiness and registrations must be back. A stopped primary
// refuses at once. A frozen one still has its kernel acknowledge every packet, so neither
// keepalives nor tcp_user_timeout end the statements waiting on it: the pool does, once a new
// connection reaches the promoted standby (callers waiting for a connection make it look).
constexpr auto kRecoveryBound = 5s;
// 5 s + 3 s = 8 s of load after the promotion. The extra time lets a recovery that misses the
// bound, say after 6 s, be measured and reported as late rather than as one that did not happen.
constexpr auto kObservedFor = kRecoveryBound + 3s;

enum class Kind { kRegister, kMe, kReady };

Kind kindOf(const support::Exchange& exchange) {
  if (exchange.request.starts_with("POST /v1/auth/register ")) {
    return Kind::kRegister;
  }
  return exchange.request.starts_with("GET /v1/me ") ? Kind::kMe : Kind::kReady;
}

// The addresses with `prefix` that the database at `url` holds.
std::set<std::string> storedEmails(const std::string& url, const std::string& prefix) {
  // libpq wants PQfinish even for a connection that failed, so the pointer owns it in either case.
  // A failed connection or query fails the test but still returns an empty set, and each 201 is
  // then reported as missing too.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // The prefix goes into a LIKE pattern, where "%" and "_" are wildcards, so it should hold
  // neither.
  const std::string pattern = prefix + "%";
  const char* params[] = {pattern.c_str()};
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(conn.get(), "SELECT email FROM users WHERE email LIKE $1", 1, nullptr, params,
                   nullptr, nullptr, 0),
      &PQclear);
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  std::set<std::string> emails;
  for (int i = 0; i < PQntuples(result.get()); ++i) {
    emails.insert(PQgetvalue(result.get(), i, 0));
  }
  return emails;
}

// Registers new addresses one after another; an address whose answer was a failure (or none) is
// sent again, as a client would, until it gets a definite answer.
support::Script registrations(const std::string& prefix) {
  auto next = std::make_shared<int>(0);
  return [prefix, next](const support::Exchange* previous) -> std::optional<support::NextRequest> {
    const bool retry =
        previous != nullptr && (!previous->response || previous->response->status == 500);
    const std::string email = retry ? support::emailOf(previous->request)
                                    : prefix + std::to_string((*next)++) + "@example.com";
    return support::NextRequest{support::registration(email), retry ? 50ms : 20ms};
  };
}

class PostgresFailover : public ::testing::TestWithParam<Fault> {};

TEST_P(PostgresFailover, ServerFollowsThePromotedStandby) {
  const Fault fault = GetParam();
  const support::HaCluster cluster;
  ASSERT_TRUE(cluster.run("pg start"));
  const std::string standbyURL = cluster.env("PG_STANDBY_URL");
  support::recordSecretsOf({{"QORA_DATABASE_URL", cluster.env("PG_PRIMARY_URL")}});
  support::ServedApi api({{"QORA_DATABASE_URL", cluster.env("PG_PAIR_URL")}});

  const std::string prefix = support::unique("pg-failover-") + "-";
  const auto registered = api.send(support::registration(prefix + "me@example.com"));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string cookie = support::sessionCookie(registered);

  std::vector<support::Script> scripts;
  for (int i = 0; i < 3; ++i) {
    scripts.push_back(registrations(prefix + std::to_string(i) + "-"));
  }
  for (int i = 0; i < 2; ++i) {
    scripts.push_back(support::repeating(support::get("/v1/me", cookie), 50ms));
  }
  scripts.push_back(support::repeating(support::get("/readyz"), 100ms));
  support::LoadClient client({.port = api.port()}, scripts);

  std::this_thread::sleep_for(1500ms);
  const Clock::time_point failed = Clock::now();
  ASSERT_TRUE(cluster.run(fault == Fault::kStop ? "pg stop-primary" : "pg pause-primary"));
  std::this_thread::sleep_for(kOutageBeforePromotion);
  ASSERT_TRUE(cluster.run("pg promote"));
  const Clock::time_point promoted = Clock::now();
  std::this_thread::sleep_for(kObservedFor);
  client.stop();
  client.wait();
  EXPECT_TRUE(api.process().running()) << api.process().errors();

  const std::set<std::string> stored = storedEmails(standbyURL, prefix);
  std::map<std::string, int> tally;
  std::optional<Clock::duration> readyAgain;
  std::optional<Clock::duration> registeringAgain;
  int faults = 0;
  const auto report = [&](const support::Exchange& exchange, const std::string& why) {
    if (++faults <= 10) {
      ADD_FAILURE() << exchange.request.substr(0, exchange.request.find('\r')) << " sent "
                    << support::millis(exchange.sent - failed) << " ms after the fault: " << why;
    }
  };
  for (const support::Exchange& exchange : client.exchanges()) {
    if (!exchange.response) {
      report(exchange, "no answer: " + exchange.failure);
      continue;
    }
    const support::ParsedResponse& response = *exchange.response;
    const bool afterPromotion = exchange.sent >= promoted;
    switch (kindOf(exchange)) {
      case Kind::kReady:
        ++tally["/readyz " + std::to_string(response.status)];
        if (response.status == 200 && afterPromotion && !readyAgain) {
          readyAgain = exchange.ended - promoted;
        }
        if (response.status != 200 && response.status != 503) {
          report(exchange, "readiness answered " + std::to_string(response.status));
        }
        break;
      case Kind::kRegister: {
        ++tally["register " + std::to_string(response.status)];
        const std::string email = support::emailOf(exchange.request);
        const bool created = response.status == 201;
        if ((created || support::isError(response, 409, httpapi::messages::kEmailTaken)) &&
            !stored.contains(email)) {
          report(exchange, "answered " + std::to_string(response.status) +
                               " for an address the new primary does not hold");
        } else if (!created && !support::isError(response, 409, httpapi::messages::kEmailTaken) &&
                   !support::isError(response, 500, httpapi::messages::kAccountUnavailable)) {
          report(exchange, "unexpected answer " + response.body);
        }
        if (created && afterPromotion && !registeringAgain) {
          registeringAgain = exchange.ended - promoted;
        }
        break;
      }
      case Kind::kMe:
        // The session is in Redis, untouched: a failover of the database never logs it out.
        ++tally["/v1/me " + std::to_string(response.status)];
        if (response.status != 200 &&
            !support::isError(response, 500, httpapi::messages::kAccountUnavailable)) {
          report(exchange, "unexpected answer " + response.body);
        }
        break;
    }
  }
  EXPECT_EQ(faults, 0);
  ASSERT_TRUE(readyAgain) << "readiness never came back";
  ASSERT_TRUE(registeringAgain) << "no registration succeeded after the promotion";
  EXPECT_LE(*readyAgain, kRecoveryBound);
  EXPECT_LE(*registeringAgain, kRecoveryBound);

  const char* name = fault == Fault::kStop ? "stopped" : "paused";
  std::cout << "[ failover ] primary " << name << ": /readyz 200 " << support::millis(*readyAgain)
            << " ms and the first 201 " << support::millis(*registeringAgain)
            << " ms after the promotion returned (" << support::millis(promoted - failed)
            << " ms after the fault); " << stored.size() << " addresses stored\n";
  for (const auto& [what, count] : tally) {
    std::cout << "[ failover ] " << what << ": " << count << "\n";
  }
  api.process().signal(SIGTERM);
  EXPECT_EQ(api.process().waitExit(20s), 0);
}

// The generator gives the instances readable names, "Stopped" and "Paused". GoogleTest requires
// such names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Primary, PostgresFailover, ::testing::Values(Fault::kStop, Fault::kPause),
                         [](const auto& info) {
                           return info.param == Fault::kStop ? "Stopped" : "Paused";
                         });

}  // namespace
}  // namespace qora
