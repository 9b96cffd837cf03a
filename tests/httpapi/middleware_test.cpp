#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "httpapi/chain.hpp"
#include "httpapi/router.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

namespace qora::httpapi {
namespace {

using namespace std::chrono_literals;
using support::RawClient;
using support::TestServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

Task<void> sleepFor(Context& ctx, std::chrono::milliseconds duration, bool stopWhenDone) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  if (stopWhenDone) {
    Context::Watch watch(ctx, [&timer] { timer.cancel(); });
    co_await timer.async_wait(kAwaitTuple);
  } else {
    co_await timer.async_wait(kAwaitTuple);
  }
}

// Routes whose handlers misbehave on purpose, behind the real chain with a 200 ms deadline.
http::Handler testRoutes() {
  Router router;
  router.handle("GET", "/panic", [](http::Response& w, http::Request&) -> Task<void> {
    w.header().set("X-Before", "kept");
    throw std::runtime_error("boom");
    co_return;
  });
  router.handle("GET", "/panic-after-status", [](http::Response& w, http::Request&) -> Task<void> {
    w.writeHeader(201);
    throw std::runtime_error("late boom");
    co_return;
  });
  router.handle("GET", "/slow-silent", [](http::Response&, http::Request& r) -> Task<void> {
    co_await sleepFor(r.context(), 2s, true);
  });
  router.handle("GET", "/slow-answer", [](http::Response& w, http::Request& r) -> Task<void> {
    co_await sleepFor(r.context(), 400ms, false);
    w.writeHeader(202);
  });
  router.handle("GET", "/slow-panic", [](http::Response&, http::Request& r) -> Task<void> {
    co_await sleepFor(r.context(), 400ms, false);
    throw std::runtime_error("after deadline");
  });
  router.handle("GET", "/whoami", [](http::Response& w, http::Request& r) -> Task<void> {
    w.write(r.remoteAddr() + "|" + r.idSlot());
    co_return;
  });
  return withMiddleware(router.handler(), {}, 200ms);
}

class MiddlewareTest : public ::testing::Test {
 protected:
  TestServer server_{testRoutes()};
};

TEST_F(MiddlewareTest, PanicBecomes500WithReportAndConnectionStaysUsable) {
  support::StderrCapture stderrCapture;
  RawClient client(server_.port());
  const auto response = client.roundTrip(support::get("/panic"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->header("X-Before"), "kept");
  EXPECT_EQ(response->header("X-Frame-Options"), "DENY");
  const std::string report = stderrCapture.text();
  EXPECT_THAT(report, HasSubstr("panic: boom\n"));
  EXPECT_THAT(report, HasSubstr(" 0# "));  // a stack with numbered frames

  const auto next = client.roundTrip(support::get("/whoami"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(MiddlewareTest, PanicWithConnectionUpgradeGets200Empty) {
  support::StderrCapture stderrCapture;
  RawClient client(server_.port());
  const auto response = client.roundTrip(support::get("/panic", "Connection: Upgrade\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
}

TEST_F(MiddlewareTest, PanicAfterStatusKeepsTheStatusAndLogsTheSuperfluous500) {
  support::StderrCapture stderrCapture;
  support::LogCapture log;
  RawClient client(server_.port());
  const auto response = client.roundTrip(support::get("/panic-after-status"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(log.withMessage("http: superfluous response status 500 after 201").size(), 1u);
}

TEST_F(MiddlewareTest, DeadlineGives504OnlyWhenNothingWasSent) {
  support::StderrCapture stderrCapture;
  support::LogCapture log;
  RawClient client(server_.port());
  const auto silent = client.roundTrip(support::get("/slow-silent"));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->status, 504);
  EXPECT_EQ(silent->body, "");
  EXPECT_EQ(silent->header("X-Content-Type-Options"), "nosniff");

  const auto answered = client.roundTrip(support::get("/slow-answer"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 202);  // the handler's own late answer wins

  const auto panicked = client.roundTrip(support::get("/slow-panic"));
  ASSERT_TRUE(panicked);
  EXPECT_EQ(panicked->status, 504);  // the 500 of the recovery comes second and is dropped

  const auto lines = log.lines();
  const auto superfluous = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("superfluous") != std::string::npos;
  });
  EXPECT_EQ(superfluous, 2);
  EXPECT_EQ(log.withMessage("http: superfluous response status 504 after 202").size(), 1u);
  EXPECT_EQ(log.withMessage("http: superfluous response status 500 after 504").size(), 1u);
}

TEST_F(MiddlewareTest, ClientAddressFromTheFirstNonEmptyHeader) {
  const struct {
    std::string headers;
    std::string address;  // empty: the peer's own "ip:port"
  } cases[] = {
      {"True-Client-IP: 203.0.113.7\r\nX-Real-IP: 198.51.100.1\r\n", "203.0.113.7"},
      {"X-Real-IP: 2001:db8::1\r\n", "2001:db8::1"},
      {"X-Forwarded-For: 192.0.2.1, 198.51.100.2\r\n", "192.0.2.1"},
      {"X-Forwarded-For: garbage, 198.51.100.2\r\n", ""},
      {"X-Forwarded-For:  192.0.2.1\r\n",
       "192.0.2.1"},  // leading blanks belong to the field syntax
      {"True-Client-IP: not-an-ip\r\nX-Real-IP: 198.51.100.1\r\n", ""},
      {"X-Real-IP: 01.2.3.4\r\n", ""},
      {"X-Real-IP: fe80::1%eth0\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    const auto response = client.roundTrip(support::get("/whoami", c.headers));
    ASSERT_TRUE(response);
    const std::string address = response->body.substr(0, response->body.find('|'));
    if (c.address.empty()) {
      EXPECT_THAT(address, MatchesRegex(R"(127\.0\.0\.1:[0-9]+)")) << c.headers;
    } else {
      EXPECT_EQ(address, c.address) << c.headers;
    }
  }
}

TEST_F(MiddlewareTest, RequestIdFromHeaderOrGenerated) {
  RawClient client(server_.port());
  const auto given = client.roundTrip(support::get("/whoami", "X-Request-Id: my-id\r\n"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->body.substr(given->body.find('|') + 1), "my-id");
  const auto first = client.roundTrip(support::get("/whoami"));
  const auto second = client.roundTrip(support::get("/whoami"));
  ASSERT_TRUE(first && second);
  const std::string a = first->body.substr(first->body.find('|') + 1);
  const std::string b = second->body.substr(second->body.find('|') + 1);
  EXPECT_THAT(a, MatchesRegex(R"(.+/[A-Za-z0-9]{10}-[0-9]+)"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.rfind('-')), b.substr(0, b.rfind('-')));
}

}  // namespace
}  // namespace qora::httpapi
