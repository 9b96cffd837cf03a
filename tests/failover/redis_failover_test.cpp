// The server finding its Redis master only through three Sentinels while the master is killed
// and its replica promoted: logins and /v1/me work again within seconds of the announcement,
// sessions opened before the kill still resolve, one logged out before it stays logged out.

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <thread>

#include "failover/ha_cluster.hpp"
#include "failover/redis_inspection.hpp"
#include "httpapi/messages.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/child_process.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Kind { kMe, kLogin, kReady };

// Whatever is neither of the first two requests counts as readiness, which holds because the load
// below sends only these three kinds. A new script needs its own kind here.
Kind kindOf(const support::Exchange& exchange) {
  if (exchange.request.starts_with("GET /v1/me ")) {
    return Kind::kMe;
  }
  return exchange.request.starts_with("POST /v1/auth/login ") ? Kind::kLogin : Kind::kReady;
}

// Background load runs across the kill and is judged only afterwards, by comparing the times of
// each exchange with two marks: killed and announced. Three sessions are followed beside it: one
// from the registration, one logged out before the kill, and one opened shortly before it.
TEST(RedisFailover, SessionsSurviveThePromotionOfTheReplica) {
  constexpr auto kAnnouncementLimit = 30s;
  constexpr auto kObserveAfterAnnouncement = 8s;
  constexpr auto kRecoveryBound = 5s;
  const support::HaCluster cluster;
  ASSERT_TRUE(cluster.run("redis start"));
  const std::string sentinels = cluster.env("REDIS_SENTINELS");
  const std::string sentinelPassword = cluster.env("REDIS_SENTINEL_PASSWORD");
  const std::string oldMaster = cluster.env("REDIS_MASTER_ADDR");
  const std::string firstSentinel = sentinels.substr(0, sentinels.find(','));
  // Nothing listens at the fixed address: only discovery can find the master.
  support::ServedApi api({
      {"QORA_REDIS_ADDR", "127.0.0.1:" + std::to_string(support::freePort())},
      {"QORA_REDIS_PASSWORD", cluster.env("REDIS_PASSWORD")},
      {"QORA_REDIS_SENTINELS", sentinels},
      {"QORA_REDIS_SENTINEL_PASSWORD", sentinelPassword},
  });

  const std::string email = support::unique("redis-failover-") + "@example.com";
  const auto registered = api.send(support::registration(email));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string early = support::sessionCookie(registered);
  const std::string loggedOut = support::sessionCookie(api.send(support::login(email)));
  ASSERT_EQ(api.send(support::post("/v1/auth/logout", "", loggedOut)).status, 204);
  // Checked while the old master still runs, so that the same check at the end tests the failover
  // and not the logout itself.
  ASSERT_TRUE(support::isError(api.send(support::get("/v1/me", loggedOut)), 401,
                               httpapi::messages::kSessionExpired));

  std::vector<support::Script> scripts;
  for (int i = 0; i < 2; ++i) {
    scripts.push_back(support::repeating(support::get("/v1/me", early), 50ms));
  }
  scripts.push_back(support::repeating(support::login(email), 100ms));
  scripts.push_back(support::repeating(support::get("/readyz"), 100ms));
  support::LoadClient client({.port = api.port()}, scripts);

  std::this_thread::sleep_for(500ms);
  const std::string late = support::sessionCookie(api.send(support::login(email)));
  ASSERT_FALSE(late.empty());
  // Redis replicates asynchronously, so a session written just before the kill could be lost with
  // the master. The pause gives this one time to reach the replica.
  std::this_thread::sleep_for(1s);
  // Taken before the script runs, so its running time counts towards the announcement limit and
  // the printed delay.
  const Clock::time_point killed = Clock::now();
  ASSERT_TRUE(cluster.run("redis kill-master"));
  std::string newMaster = oldMaster;
  while (Clock::now() - killed < kAnnouncementLimit) {
    newMaster = support::masterNamedBy(firstSentinel, sentinelPassword);
    // An empty answer means the Sentinel named nobody, not that the master changed, so polling
    // goes on. After the limit, an unchanged address fails the first assertion below and an empty
    // one the second.
    if (!newMaster.empty() && newMaster != oldMaster) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const Clock::time_point announced = Clock::now();
  ASSERT_NE(newMaster, oldMaster) << "the Sentinels named no new master";
  ASSERT_EQ(newMaster, cluster.env("REDIS_REPLICA_ADDR"));
  // Observing for longer than the recovery bound lets a recovery after, say, 6 s be measured and
  // reported as too slow instead of as no success at all.
  std::this_thread::sleep_for(kObserveAfterAnnouncement);
  client.stop();
  client.wait();
  EXPECT_TRUE(api.process().running()) << api.process().errors();

  std::map<std::string, int> tally;
  // For each kind, the time from the announcement to the end of its first success.
  std::map<Kind, Clock::duration> backAfter;
  int faults = 0;
  for (const support::Exchange& exchange : client.exchanges()) {
    const Kind kind = kindOf(exchange);
    if (!exchange.response) {
      ++faults;
      ADD_FAILURE() << "no answer: " << exchange.failure;
      continue;
    }
    const support::ParsedResponse& response = *exchange.response;
    const bool succeeded = response.status == 200;
    // Only requests sent after the announcement count, but they are timed to their end: sent 300
    // ms after it and answered at 340 ms gives 340 ms. One sent earlier and answered later proves
    // nothing about new requests.
    if (succeeded && exchange.sent >= announced && !backAfter.contains(kind)) {
      backAfter[kind] = exchange.ended - announced;
    }
    bool expected = succeeded;
    switch (kind) {
      case Kind::kMe:
        // The session was replicated long before the kill: the failover never logs it out.
        expected = expected || support::isUnavailable(response);
        ++tally["/v1/me " + std::to_string(response.status)];
        break;
      case Kind::kLogin:
        // During the outage a login may fail only with this 500 and message; a 401, for example,
        // would count as a fault.
        expected =
            expected || support::isError(response, 500, httpapi::messages::kAccountUnavailable);
        ++tally["login " + std::to_string(response.status)];
        break;
      case Kind::kReady:
        expected = expected || response.status == 503;
        ++tally["/readyz " + std::to_string(response.status)];
        break;
    }
    // The counter rises only for unexpected answers, since && stops early otherwise. Details end
    // once the total, which includes the missing answers above, passes ten, but the check after
    // the loop still sees the full count.
    if (!expected && ++faults <= 10) {
      ADD_FAILURE() << "unexpected answer " << response.status << " " << response.body << " "
                    << support::millis(exchange.sent - killed) << " ms after the kill";
    }
  }
  EXPECT_EQ(faults, 0);
  for (const Kind kind : {Kind::kMe, Kind::kLogin, Kind::kReady}) {
    // This must come before the lookup: operator[] would insert a zero duration for a missing
    // kind, and that would pass the bound.
    ASSERT_TRUE(backAfter.contains(kind)) << "no success after the announcement";
    EXPECT_LE(backAfter[kind], kRecoveryBound);
  }

  // The load has ended, so these requests ask the promoted master alone: both open sessions must
  // have been replicated, and so must the deletion of the third.
  EXPECT_EQ(api.send(support::get("/v1/me", early)).status, 200);
  EXPECT_EQ(api.send(support::get("/v1/me", late)).status, 200) << "made 1 s before the kill";
  EXPECT_TRUE(support::isError(api.send(support::get("/v1/me", loggedOut)), 401,
                               httpapi::messages::kSessionExpired));

  std::cout << "[ failover ] Redis master killed: Sentinels named the replica "
            << support::millis(announced - killed) << " ms later; /v1/me 200 "
            << support::millis(backAfter[Kind::kMe]) << " ms, login 200 "
            << support::millis(backAfter[Kind::kLogin]) << " ms, /readyz 200 "
            << support::millis(backAfter[Kind::kReady]) << " ms after that\n";
  for (const auto& [what, count] : tally) {
    std::cout << "[ failover ] " << what << ": " << count << "\n";
  }
  api.process().signal(SIGTERM);
  EXPECT_EQ(api.process().waitExit(20s), 0);
}

}  // namespace
}  // namespace qora
