// A backing service that is unusable when the process starts: the process serves anyway, the
// account routes give their documented failures, and a service that comes up later is used
// without a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "httpapi/messages.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUnavailable(httpapi::messages::kAccountUnavailable);

// The answer of one request, and that it came well before the request deadline would force
// one: a failing service is reported, not waited out.
testing::ParsedResponse promptly(const testing::ServedApi& api, const std::string& request) {
  const Clock::time_point start = Clock::now();
  testing::ParsedResponse response = api.send(request);
  EXPECT_LT(Clock::now() - start, 5s) << request;
  return response;
}

// A service stopped for a while; started again at the latest when the test ends.
class StoppedService {
 public:
  explicit StoppedService(std::string name) : name_(std::move(name)) {
    testing::services("stop", name_);
  }
  StoppedService(const StoppedService&) = delete;
  StoppedService& operator=(const StoppedService&) = delete;
  ~StoppedService() { start(); }
  void start() {
    if (!started_) {
      started_ = true;
      testing::services("start", name_);
    }
  }

 private:
  std::string name_;
  bool started_ = false;
};

void expectStops(testing::ServedApi& api) {
  api.process().signal(SIGTERM);
  EXPECT_EQ(api.process().waitExit(12s), 0);
  EXPECT_EQ(api.process().errors(), "");
}

TEST(StartupFaults, DatabaseDownAtStartIsUsedOnceItComesUp) {
  const std::string email = testing::unique("late-db-") + "@example.com";
  StoppedService database("postgres");
  testing::ServedApi api;  // answers /healthz, or the constructor fails the test

  const auto ready = promptly(api, testing::get("/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"not_ready\"}\n");
  EXPECT_THAT(api.process().output(),
              HasSubstr(R"("msg":"readiness check failed","error":"database: )"));
  const auto registered = promptly(api, testing::registration(email));
  EXPECT_EQ(registered.status, 500);
  EXPECT_EQ(registered.body, testing::errorBody(kUnavailable));
  // The database could not be asked: no word on the password.
  const auto login = promptly(api, testing::login(email));
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, testing::errorBody(kUnavailable));
  EXPECT_THAT(api.process().output(),
              HasSubstr(R"("level":"ERROR","msg":"find account for login","error":")"));

  database.start();
  const Clock::time_point up = Clock::now();
  int status = 0;
  while (status != 200 && Clock::now() - up < 2s) {
    status = api.send(testing::get("/readyz")).status;
  }
  EXPECT_EQ(status, 200) << "not ready 2 s after the database came up";
  const auto created = api.send(testing::registration(email));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto me = api.send(testing::get("/v1/me", testing::sessionCookie(created)));
  EXPECT_EQ(me.status, 200) << me.body;
  expectStops(api);
}

TEST(StartupFaults, WrongRedisPasswordFailsSessionsOnly) {
  const std::string email = testing::unique("wrongpass-") + "@example.com";
  testing::ServedApi api(testing::Environment{{"QORA_REDIS_PASSWORD", "not-the-password"}});

  EXPECT_EQ(promptly(api, testing::get("/readyz")).status, 503);
  EXPECT_THAT(api.process().output(),
              HasSubstr(R"("msg":"readiness check failed","error":"redis: WRONGPASS)"));
  // The account is written before its session fails to be: it exists afterwards.
  const auto registered = promptly(api, testing::registration(email));
  EXPECT_EQ(registered.status, 500);
  EXPECT_EQ(registered.body, testing::errorBody(kUnavailable));
  EXPECT_FALSE(registered.header("Set-Cookie"));
  EXPECT_EQ(promptly(api, testing::registration(email)).status, 409);
  const auto login = promptly(api, testing::login(email));
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, testing::errorBody(kUnavailable));
  // Redis refuses to serve: the session may be fine, and its cookie stays.
  const auto me = promptly(
      api, testing::get("/v1/me", "Cookie: qora_session=" + std::string(43, 'A') + "\r\n"));
  EXPECT_EQ(me.status, 500);
  EXPECT_EQ(me.body, testing::errorBody(kUnavailable));
  EXPECT_FALSE(me.header("Set-Cookie"));
  EXPECT_EQ(testing::SqlSession().exec("SELECT count(*) FROM users WHERE email = $1", {email}),
            "1");
  EXPECT_THAT(api.process().output(), Not(HasSubstr("not-the-password")));
  expectStops(api);
}

}  // namespace
}  // namespace qora
