// QORA_DRAIN_SECONDS: after the first stop signal the process keeps serving, says not ready and
// closes kept-alive connections after each answer, then stops as usual.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "process/api_binary.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

struct DrainingProcess {
  explicit DrainingProcess(const std::string& seconds)
      : port(static_cast<std::uint16_t>(support::freePort())), process(QORA_API_BINARY, [&] {
          support::Environment environment = support::baseEnvironment(port);
          environment["QORA_DRAIN_SECONDS"] = seconds;
          return environment;
        }()) {}

  std::uint16_t port;
  support::ChildProcess process;
};

TEST(Drain, NotReadyAndClosingWhileServingUntilTheWindowEnds) {
  DrainingProcess api("2");
  ASSERT_TRUE(api.process.waitForOutput("QORA API listening", 5s));
  ASSERT_TRUE(support::answers(api.port));
  support::RawClient kept(api.port);
  const auto before = kept.roundTrip(support::get("/healthz"));
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->header("Connection"));

  const Clock::time_point signalled = Clock::now();
  api.process.signal(SIGTERM);
  ASSERT_TRUE(api.process.waitForOutput(R"("msg":"draining")", 2s));

  // Every route still answers; the answer on a kept-alive connection closes it.
  const auto during = kept.roundTrip(support::get("/v1/products"));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_EQ(during->header("Connection"), "close");
  EXPECT_TRUE(kept.closedByServer());

  support::RawClient probe(api.port);
  const auto ready = probe.roundTrip(support::get("/readyz"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "{\"status\":\"not_ready\"}\n");
  EXPECT_EQ(ready->header("Connection"), "close");
  EXPECT_TRUE(api.process.running());

  ASSERT_EQ(api.process.waitExit(6s), 0);
  EXPECT_GE(Clock::now() - signalled, 1900ms) << "the drain ended before its window";
  const std::string output = api.process.output();
  EXPECT_THAT(output, HasSubstr(R"("level":"INFO","msg":"draining","seconds":2})"));
  EXPECT_THAT(
      output,
      HasSubstr(
          R"("level":"WARN","msg":"readiness check failed","error":"draining before shutdown"})"));
  // The probe did not ask the (unreachable) database.
  EXPECT_THAT(output, ::testing::Not(HasSubstr(R"("error":"database: )")));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("graceful shutdown")));
}

TEST(Drain, SecondSignalEndsItAndAThirdChangesNothing) {
  for (const int second : {SIGTERM, SIGINT}) {
    DrainingProcess api("300");
    ASSERT_TRUE(api.process.waitForOutput("QORA API listening", 5s));
    ASSERT_TRUE(support::answers(api.port));
    api.process.signal(SIGINT);
    ASSERT_TRUE(api.process.waitForOutput(R"("msg":"draining","seconds":300)", 2s));
    api.process.signal(second);
    api.process.signal(SIGTERM);
    EXPECT_EQ(api.process.waitExit(5s), 0) << "signal " << second;
  }
}

}  // namespace
}  // namespace qora
