// Registrations held on row locks for seconds: requests of other users, on whichever loop they
// arrive, are served by the connections left free.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

unsigned processorsOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

struct Answer {
  int status = 0;
  Clock::duration took{};
};

Answer timedSend(const support::ServedApi& api, const std::string& request) {
  const Clock::time_point started = Clock::now();
  support::RawClient client(api.port(), 20s);
  const auto response = client.roundTrip(request);
  return {response ? response->status : 0, Clock::now() - started};
}

TEST(HeldStatements, UnrelatedRequestsDoNotWaitBehindRegistrationsHeldOnRowLocks) {
  // One connection per loop, as the pool used to split it: any loop whose only connection is
  // held would stall every request that arrives on it.
  const unsigned loops = processorsOfThisProcess();
  const unsigned heldCount = std::min(3U, loops - 1);
  ASSERT_GT(heldCount, 0U) << "needs two processors";
  const support::ServedApi api(
      {{"QORA_DATABASE_URL",
        support::testEnv("QORA_TEST_DATABASE_URL") + "&pool_max_conns=" + std::to_string(loops)}});
  const std::string prefix = support::unique("held-");
  const auto registered = api.send(support::registration(prefix + "-reader@example.com"));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string cookie = support::sessionCookie(registered);

  // Each held registration waits on the uncommitted row of the same address.
  support::SqlSession lockHolder;
  lockHolder.exec("BEGIN");
  std::vector<std::future<Answer>> held;
  for (unsigned i = 0; i < heldCount; ++i) {
    const std::string email = prefix + "-held" + std::to_string(i) + "@example.com";
    lockHolder.exec("INSERT INTO users (email, status) VALUES ($1, 'active')", {email});
    held.push_back(
        std::async(std::launch::async, timedSend, std::cref(api), support::registration(email)));
  }
  support::SqlSession observer;
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
      "'INSERT INTO users (email, password_hash%'";
  const Clock::time_point lockDeadline = Clock::now() + 10s;
  while (observer.exec(waiting) != std::to_string(heldCount) && Clock::now() < lockDeadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(observer.exec(waiting), std::to_string(heldCount));

  // Unrelated registrations and reads, each on a connection of its own, all at once.
  std::vector<std::future<Answer>> unrelated;
  // Few registrations: on two cores each waits for the password hashes of those before it.
  for (int i = 0; i < 48; ++i) {
    if (i % 2 == 0) {
      unrelated.push_back(std::async(
          std::launch::async, timedSend, std::cref(api),
          support::registration(prefix + "-other" + std::to_string(i) + "@example.com")));
    }
    unrelated.push_back(
        std::async(std::launch::async, timedSend, std::cref(api), support::get("/v1/me", cookie)));
  }
  Clock::duration slowest{};
  int late = 0;
  for (auto& future : unrelated) {
    const Answer answer = future.get();
    EXPECT_TRUE(answer.status == 201 || answer.status == 200) << answer.status;
    slowest = std::max(slowest, answer.took);
    // Behind a held statement a request would wait for the 15 s deadline.
    late += answer.took > 5s ? 1 : 0;
  }
  std::cout << "[ held ] " << loops << " loops, " << heldCount << " held; slowest of "
            << unrelated.size() << " unrelated: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  EXPECT_EQ(late, 0) << "requests that waited more than 5 s";
  // The held ones still wait: nothing above was served after them.
  EXPECT_EQ(observer.exec(waiting), std::to_string(heldCount));

  lockHolder.exec("ROLLBACK");
  for (auto& future : held) {
    EXPECT_EQ(future.get().status, 201);
  }
}

}  // namespace
}  // namespace qora
