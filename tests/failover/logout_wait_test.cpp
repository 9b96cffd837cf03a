// A logout must outlive a Redis failover: after the DEL of its session the server waits for a
// replica to acknowledge it (WAIT 1 250) on the same connection, but only while the master has
// a replica; without one every logout would wait 250 ms for nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "failover/ha_cluster.hpp"
#include "failover/redis_inspection.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/child_process.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "[0 127.0.0.1:1234]" of a MONITOR line: the connection that sent the command.
std::string clientOf(const std::string& line) {
  const std::size_t open = line.find('[');
  return line.substr(open, line.find(']', open) - open + 1);
}

// The command and its arguments of a MONITOR line: "\"del\" \"key\"".
std::string commandOf(const std::string& line) {
  return line.substr(line.find(']') + 2);
}

// The commands of the connection that ran the first DEL, from that DEL on.
std::vector<std::string> fromTheDelete(const std::vector<std::string>& lines) {
  const auto del = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return commandOf(line).starts_with("\"del\" ");
  });
  std::vector<std::string> commands;
  for (auto it = del; it != lines.end(); ++it) {
    if (clientOf(*it) == clientOf(*del)) {
      commands.push_back(commandOf(*it));
    }
  }
  return commands;
}

// A session of `email`, tried until the server reaches the current master.
std::string sessionOf(const support::ServedApi& api, const std::string& email) {
  constexpr auto kLoginLimit = 10s;
  const Clock::time_point start = Clock::now();
  while (true) {
    const std::string cookie = support::sessionCookie(api.send(support::login(email)));
    if (!cookie.empty() || Clock::now() - start > kLoginLimit) {
      return cookie;
    }
    std::this_thread::sleep_for(100ms);
  }
}

struct Phase {
  const char* master;
  bool killMasterFirst;
  std::vector<std::string> afterDelete;  // commands of the DEL's connection after it
};

TEST(LogoutWait, FollowsTheDeleteOnlyWhileTheMasterHasAReplica) {
  constexpr auto kAnnouncementLimit = 30s;
  const support::HaCluster cluster;
  ASSERT_TRUE(cluster.run("redis start"));
  const std::string sentinels = cluster.env("REDIS_SENTINELS");
  const std::string firstSentinel = sentinels.substr(0, sentinels.find(','));
  const std::string sentinelPassword = cluster.env("REDIS_SENTINEL_PASSWORD");
  const std::string password = cluster.env("REDIS_PASSWORD");
  support::ServedApi api({
      {"QORA_REDIS_ADDR", "127.0.0.1:" + std::to_string(support::freePort())},
      {"QORA_REDIS_PASSWORD", password},
      {"QORA_REDIS_SENTINELS", sentinels},
      {"QORA_REDIS_SENTINEL_PASSWORD", sentinelPassword},
  });
  const std::string email = support::unique("logout-wait-") + "@example.com";
  ASSERT_EQ(api.send(support::registration(email)).status, 201);

  const Phase phases[] = {
      {"a master with a replica", false, {R"("wait" "1" "250")"}},
      {"the promoted replica, which has none", true, {}},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.master);
    const std::string before = support::masterNamedBy(firstSentinel, sentinelPassword);
    if (phase.killMasterFirst) {
      ASSERT_TRUE(cluster.run("redis kill-master"));
      const Clock::time_point killed = Clock::now();
      while (support::masterNamedBy(firstSentinel, sentinelPassword) == before &&
             Clock::now() - killed < kAnnouncementLimit) {
        std::this_thread::sleep_for(50ms);
      }
    }
    const std::string master = support::masterNamedBy(firstSentinel, sentinelPassword);
    ASSERT_EQ(master,
              cluster.env(phase.killMasterFirst ? "REDIS_REPLICA_ADDR" : "REDIS_MASTER_ADDR"));
    const std::string cookie = sessionOf(api, email);
    ASSERT_FALSE(cookie.empty()) << "no login on " << master;

    support::CommandLog log(master, password);
    ASSERT_EQ(api.send(support::post("/v1/auth/logout", "", cookie)).status, 204);
    const std::vector<std::string> commands = fromTheDelete(log.takeLines());
    ASSERT_FALSE(commands.empty()) << "the master ran no DEL";
    EXPECT_EQ(std::vector(commands.begin() + 1, commands.end()), phase.afterDelete);
  }
  api.process().signal(SIGTERM);
  EXPECT_EQ(api.process().waitExit(20s), 0);
}

}  // namespace
}  // namespace qora
