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

const std::string kUnavailable(httpapi::messages::kAccountUnavailable);

// The answer of one request, and that it came well before the request deadline would force
// one: a failing service is reported, not waited out.
support::ParsedResponse promptly(const support::ServedApi& api, const std::string& request) {
  const Clock::time_point start = Clock::now();
  support::ParsedResponse response = api.send(request);
  EXPECT_LT(Clock::now() - start, 5s) << request;
  return response;
}

// A service stopped for a while; started again at the latest when the test ends.
class StoppedService {
 public:
  explicit StoppedService(std::string name) : name_(std::move(name)) {
    support::services("stop", name_);
  }
  StoppedService(const StoppedService&) = delete;
  StoppedService& operator=(const StoppedService&) = delete;
  ~StoppedService() { start(); }
  void start() {
    if (!started_) {
      started_ = true;
      support::services("start", name_);
    }
  }

 private:
  std::string name_;
  bool started_ = false;
};

void expectStops(support::ServedApi& api) {
  api.process().signal(SIGTERM);
  EXPECT_EQ(api.process().waitExit(12s), 0);
  EXPECT_EQ(api.process().errors(), "");
}

TEST(StartupFaults, DatabaseDownAtStartIsUsedOnceItComesUp) {
  const std::string email = support::unique("late-db-") + "@example.com";
  StoppedService database("postgres");
  support::ServedApi api;  // answers /healthz, or the constructor fails the test

  const auto ready = promptly(api, support::get("/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"not_ready\"}\n");
  EXPECT_THAT(api.process().output(),
              HasSubstr(R"("msg":"readiness check failed","error":"database: )"));
  const auto registered = promptly(api, support::registration(email));
  EXPECT_EQ(registered.status, 500);
  EXPECT_EQ(registered.body, support::errorBody(kUnavailable));
  // The database could not be asked: no word on the password.
  const auto login = promptly(api, support::login(email));
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, support::errorBody(kUnavailable));
  EXPECT_THAT(api.process().output(),
              HasSubstr(R"("level":"ERROR","msg":"find account for login","error":")"));

  database.start();
  const Clock::time_point up = Clock::now();
  int status = 0;
  while (status != 200 && Clock::now() - up < 2s) {
    status = api.send(support::get("/readyz")).status;
  }
  EXPECT_EQ(status, 200) << "not ready 2 s after the database came up";
  const auto created = api.send(support::registration(email));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto me = api.send(support::get("/v1/me", support::sessionCookie(created)));
  EXPECT_EQ(me.status, 200) << me.body;
  expectStops(api);
}

TEST(StartupFaults, WrongRedisPasswordFailsSessionsOnly) {
  const std::string email = support::unique("wrongpass-") + "@example.com";
  support::ServedApi api(support::Environment{{"QORA_REDIS_PASSWORD", "not-the-password"}});

  EXPECT_EQ(promptly(api, support::get("/readyz")).status, 503);
  EXPECT_THAT(api.process().output(),
              HasSubstr(R"("msg":"readiness check failed","error":"redis: WRONGPASS)"));
  // The account is written before its session fails to be: it exists afterwards.
  const auto registered = promptly(api, support::registration(email));
  EXPECT_EQ(registered.status, 500);
  EXPECT_EQ(registered.body, support::errorBody(kUnavailable));
  EXPECT_FALSE(registered.header("Set-Cookie"));
  EXPECT_EQ(promptly(api, support::registration(email)).status, 409);
  const auto login = promptly(api, support::login(email));
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, support::errorBody(kUnavailable));
  // Redis refuses to serve: the session may be fine, and its cookie stays.
  const auto me = promptly(
      api, support::get("/v1/me", "Cookie: qora_session=" + std::string(43, 'A') + "\r\n"));
  EXPECT_EQ(me.status, 500);
  EXPECT_EQ(me.body, support::errorBody(kUnavailable));
  EXPECT_FALSE(me.header("Set-Cookie"));
  EXPECT_EQ(support::SqlSession().exec("SELECT count(*) FROM users WHERE email = $1", {email}),
            "1");
  EXPECT_THAT(api.process().output(), ::testing::Not(HasSubstr("not-the-password")));
  expectStops(api);
}

}  // namespace
}  // namespace qora
