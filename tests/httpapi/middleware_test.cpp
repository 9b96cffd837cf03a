/*
 * Sends raw GET requests over one client connection to a server whose handlers throw, outlast
 * their deadline or echo what the middleware worked out, and checks what comes back. Log lines and
 * standard error are captured as well, because a dropped second status shows up only there. Each
 * test gets a fresh fixture, so its log counts start from nothing. The recurring rule is that the
 * first status written wins, whether it comes from the handler, the deadline or the recovery from
 * an exception.
 */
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

// With `stopWhenDone` the wait can end early, because the watch's callback cancels the timer.
// Without it the full duration passes whatever becomes of the context, which is how a handler
// outlives its deadline.
Task<void> sleepFor(Context& ctx, std::chrono::milliseconds duration, bool stopWhenDone) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  if (stopWhenDone) {
    // The callback holds the timer by reference. The watch is declared later and in an inner
    // block, so it is gone before the timer is destroyed.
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
    // The unreachable co_return after the throw makes this lambda a coroutine, so the exception is
    // raised inside the task and not by a plain function call.
    throw std::runtime_error("boom");
    co_return;
  });
  router.handle("GET", "/panic-after-status", [](http::Response& w, http::Request&) -> Task<void> {
    // Written before the throw, so the 500 of the recovery can only come second.
    w.writeHeader(201);
    throw std::runtime_error("late boom");
    co_return;
  });
  router.handle("GET", "/slow-silent", [](http::Response&, http::Request& r) -> Task<void> {
    co_await sleepFor(r.context(), 2s, true);
  });
  router.handle("GET", "/slow-answer", [](http::Response& w, http::Request& r) -> Task<void> {
    // Twice the 200 ms deadline and deaf to cancellation, so the 202 is written after time has run
    // out.
    co_await sleepFor(r.context(), 400ms, false);
    w.writeHeader(202);
  });
  router.handle("GET", "/slow-panic", [](http::Response&, http::Request& r) -> Task<void> {
    co_await sleepFor(r.context(), 400ms, false);
    throw std::runtime_error("after deadline");
  });
  router.handle("GET", "/whoami", [](http::Response& w, http::Request& r) -> Task<void> {
    // The tests split this body at the first '|': address before it, request id after it.
    w.write(r.remoteAddr() + "|" + r.idSlot());
    co_return;
  });
  return withMiddleware(router.handler(), {}, 200ms);
}

// The routes above on one server, one connection to it, and what the recoverer reported and
// the server logged.
class MiddlewareTest : public ::testing::Test {
 protected:
  // GET `path` with any extra header lines on the connection; fails the test when no answer
  // comes.
  support::ParsedResponse get(std::string_view path, std::string_view headers = {}) {
    const auto response = client_.roundTrip(support::get(path, headers));
    if (!response) {
      // This marks the test failed without stopping it, so callers go on with an empty response.
      ADD_FAILURE() << "no answer to GET " << path;
      return {};
    }
    return *response;
  }

  // Members are built in this order: both captures exist before the server can write anything, and
  // the server has its port before the client connects. Destruction runs the other way, client
  // first.
  support::StderrCapture stderr_;
  support::LogCapture log_;
  support::TestServer server_{testRoutes()};
  support::RawClient client_{server_.port()};
};

TEST_F(MiddlewareTest, PanicBecomes500WithReportAndConnectionStaysUsable) {
  const auto response = get("/panic");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header("X-Before"), "kept");
  EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
  const std::string report = stderr_.text();
  EXPECT_THAT(report, ::testing::HasSubstr("panic: boom\n"));
  EXPECT_THAT(report, ::testing::HasSubstr(" 0# "));  // a stack with numbered frames

  // The fixture's single connection carries this second request too, so the exception must not
  // have cost the connection.
  EXPECT_EQ(get("/whoami").status, 200);
}

TEST_F(MiddlewareTest, PanicWithConnectionUpgradeGets200Empty) {
  // With this header no 500 is written for the exception, and the response goes out with the
  // default 200.
  const auto response = get("/panic", "Connection: Upgrade\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
}

TEST_F(MiddlewareTest, PanicAfterStatusKeepsTheStatusAndLogsTheSuperfluous500) {
  EXPECT_EQ(get("/panic-after-status").status, 201);
  EXPECT_EQ(log_.withMessage("http: superfluous response status 500 after 201").size(), 1u);
}

TEST_F(MiddlewareTest, DeadlineGives504OnlyWhenNothingWasSent) {
  const auto silent = get("/slow-silent");
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(silent.body, "");
  EXPECT_EQ(silent.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/slow-answer").status, 202);  // the handler's own late answer wins
  // The 500 of the recovery comes second and is dropped.
  EXPECT_EQ(get("/slow-panic").status, 504);

  const auto lines = log_.lines();
  const auto superfluous = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("superfluous") != std::string::npos;
  });
  // One line for each late handler. The silent one adds none, since its 504 was the only status
  // written.
  EXPECT_EQ(superfluous, 2);
  EXPECT_EQ(log_.withMessage("http: superfluous response status 504 after 202").size(), 1u);
  EXPECT_EQ(log_.withMessage("http: superfluous response status 500 after 504").size(), 1u);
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
    const std::string body = get("/whoami", c.headers).body;
    const std::string address = body.substr(0, body.find('|'));
    // The client's port differs from run to run, so the peer address can only be matched by
    // pattern.
    if (c.address.empty()) {
      EXPECT_THAT(address, ::testing::MatchesRegex(R"(127\.0\.0\.1:[0-9]+)")) << c.headers;
    } else {
      EXPECT_EQ(address, c.address) << c.headers;
    }
  }
}

TEST_F(MiddlewareTest, RequestIdFromHeaderOrGenerated) {
  // The id is what /whoami answers after the address.
  const auto idOf = [](const support::ParsedResponse& response) {
    return response.body.substr(response.body.find('|') + 1);
  };
  EXPECT_EQ(idOf(get("/whoami", "X-Request-Id: my-id\r\n")), "my-id");
  const std::string a = idOf(get("/whoami"));
  const std::string b = idOf(get("/whoami"));
  EXPECT_THAT(a, ::testing::MatchesRegex(R"(.+/[A-Za-z0-9]{10}-[0-9]+)"));
  EXPECT_NE(a, b);
  // Generated ids share everything up to the last '-', and only the number after it changes:
  // x/AbCdEf1234-1 and x/AbCdEf1234-2 both reduce to x/AbCdEf1234.
  EXPECT_EQ(a.substr(0, a.rfind('-')), b.substr(0, b.rfind('-')));
}

}  // namespace
}  // namespace qora::httpapi
