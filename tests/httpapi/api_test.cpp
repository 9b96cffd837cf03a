/*
 * Sends raw HTTP requests to a server on a loopback port and checks status, headers and bodies, so
 * the wire format itself is pinned. GoogleTest builds a new fixture for each TEST_F, so no server
 * or readiness state carries over between tests. A test steers the readiness probe through ready_,
 * which the probe reads when the server runs it. Plain exchanges go through request(); cases that
 * must send and read separately, such as a large body or HEAD, open their own client.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "httpapi/server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"

namespace qora::httpapi {
namespace {

using namespace std::chrono_literals;
using support::RawClient;

const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

// The assembled HTTP layer on a loopback port, with a readiness probe the test controls.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : server_(NewWithOptions(Options{
                                   .CORSOrigins = {"https://app.example", "http://localhost:3000"},
                                   .Readiness = [this](Context&) -> Task<Error> {
                                     // An empty Error means ready; failure_ is what the probe
                                     // reports otherwise.
                                     co_return ready_ ? Error() : failure_;
                                   },
                                   .Accounts = nullptr,
                                   .SecureCookie = false,
                               })
                    .Handler()) {}

  // Opens a new connection for each call. ASSERT_TRUE cannot be used in a function that returns a
  // value, so a missing answer is recorded as a failure and a default response goes back, which
  // the caller's own checks then run against.
  support::ParsedResponse request(const std::string& raw) {
    RawClient client(server_.port());
    auto response = client.roundTrip(raw);
    EXPECT_TRUE(response) << raw;
    return response.value_or(support::ParsedResponse{});
  }

  static void expectSecurityHeaders(const support::ParsedResponse& response) {
    for (const auto& [name, value] : kSecurityHeaders) {
      // Comparing the whole list of values catches a header sent twice as well as one that is
      // missing or wrong.
      EXPECT_EQ(response.headerValues(name), std::vector<std::string>{value}) << name;
    }
  }

  // Atomic, so a test can flip it while the server may be running the probe.
  std::atomic<bool> ready_{true};
  // The angle brackets matter: the log test expects them as typed, not as JSON escapes.
  Error failure_ = Error::New("database: connection refused <host>");
  // Declared last so that it is built after ready_ and failure_ and destroyed before them; the
  // probe reaches both through the captured this for as long as the server runs.
  support::TestServer server_;
};

TEST_F(ApiTest, Liveness) {
  const auto response = request(support::get("/healthz"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, "{\"status\":\"ok\"}\n");
  expectSecurityHeaders(response);
  // The request names no Origin, so no CORS header is due even though origins are configured.
  EXPECT_FALSE(response.header("Access-Control-Allow-Origin"));
}

TEST_F(ApiTest, ReadinessFailureIsLoggedNotShown) {
  support::LogCapture log;
  ready_ = false;
  const auto failing = request(support::get("/readyz"));
  EXPECT_EQ(failing.status, 503);
  EXPECT_EQ(failing.body, "{\"status\":\"not_ready\"}\n");
  const auto warnings = log.withMessage("readiness check failed");
  ASSERT_EQ(warnings.size(), 1u);
  // The text before "level" is left open, but the closing brace in the pattern makes "error" the
  // last field of the line.
  EXPECT_THAT(
      warnings[0],
      ::testing::HasSubstr(
          R"("level":"WARN","msg":"readiness check failed","error":"database: connection refused <host>"})"));

  // Once the failed check's answer is no longer fresh (100 ms), the next one asks again.
  ready_ = true;
  std::this_thread::sleep_for(150ms);
  const auto passing = request(support::get("/readyz"));
  EXPECT_EQ(passing.status, 200);
  EXPECT_EQ(passing.body, "{\"status\":\"ready\"}\n");
  // Counts every captured line, so the later successful check must log nothing.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ApiTest, CatalogueBodies) {
  // Bodies are compared as text, so member order, spacing and the final newline all count.
  const std::string products =
      R"({"data":[{"code":"vpn","name":"QORA VPN","audience":"个人与团队","billing_unit":"subscription","status":"active"}]})"
      "\n";
  const std::string status =
      R"({"data":{"status":"operational","connected_nodes":2,"protocol":"VLESS + Reality","supported_clients":["Mihomo","sing-box","Stash","Xray"]}})"
      "\n";
  // A query string or a small request body must not change the answer.
  for (const std::string& raw :
       {support::get("/v1/products"), support::get("/v1/products?page=2&x"),
        std::string("GET /v1/products HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd")}) {
    const auto response = request(raw);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, products);
  }
  EXPECT_EQ(request(support::get("/v1/vpn/status?verbose=1")).body, status);

  // A large unread body still gets the answer.
  RawClient client(server_.port());
  // 2 << 20 is 2,097,152 bytes, or 2 MiB.
  const std::string big(2 << 20, 'b');
  // Sending runs beside the read below, because a send this large can block while the server is
  // not taking the body.
  std::thread sender([&] {
    client.send("GET /v1/products HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  const auto response = client.read();
  // Join before the assertion: ASSERT_TRUE returns on failure, and destroying a thread that is
  // still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, products);
}

TEST_F(ApiTest, MethodNotAllowed) {
  // An empty allow list means no Allow header at all. Method names are case-sensitive, so "get" is
  // an unknown method even on a known path, and "BREW /nowhere" gives 405 rather than 404 because
  // an unknown method is refused whatever the path.
  const struct {
    std::string request;
    std::vector<std::string> allow;
  } cases[] = {
      {"POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", {"GET"}},
      {"PUT /v1/products HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", {"GET"}},
      {"HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n", {"GET"}},
      {"DELETE /v1/vpn/status HTTP/1.1\r\nHost: a\r\n\r\n", {"GET"}},
      {"get /healthz HTTP/1.1\r\nHost: a\r\n\r\n", {}},
      {"BREW /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.send(c.request);
    // An answer to HEAD has no body whatever its Content-Length says, so the reader is told which
    // kind of request it follows.
    const auto response = client.read(c.request.starts_with("HEAD"));
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, 405) << c.request;
    EXPECT_EQ(response->headerValues("Allow"), c.allow) << c.request;
    EXPECT_EQ(response->body, "") << c.request;
    EXPECT_EQ(response->header("Content-Length"), "0");
    expectSecurityHeaders(*response);
  }
}

TEST_F(ApiTest, NotFound) {
  // Paths must match exactly as sent: a trailing slash or other letter case misses, and so does
  // "%70roducts", though %70 decodes to "p".
  for (const char* path : {"/healthz/", "/v1", "/v1/", "/v1/products/", "/HEALTHZ",
                           "/v1/%70roducts", "/v1/auth/login", "/v1/me", "/"}) {
    const auto response = request(support::get(path));
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n") << path;
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(response);
  }
  // A known method on a path without a route gives 404, not 405.
  const auto login =
      request("POST /v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(login.status, 404);
}

TEST_F(ApiTest, CorsForExactOriginsOnly) {
  const auto allowed = request(support::get("/healthz", "Origin: https://app.example\r\n"));
  std::vector<std::pair<std::string, std::string>> cors;
  for (const auto& header : allowed.headers) {
    if (header.first.starts_with("Access-Control") || header.first == "Vary") {
      cors.push_back(header);
    }
  }
  // ElementsAre fixes the order and number of these headers as well as their values, so adding a
  // method or header to the CORS answer means changing this list.
  EXPECT_THAT(
      cors,
      ::testing::ElementsAre(
          std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "https://app.example"},
          std::pair<std::string, std::string>{"Access-Control-Allow-Credentials", "true"},
          std::pair<std::string, std::string>{"Vary", "Origin"},
          std::pair<std::string, std::string>{"Access-Control-Allow-Headers",
                                              "Authorization, Content-Type, Idempotency-Key"},
          std::pair<std::string, std::string>{"Access-Control-Allow-Methods",
                                              "GET, POST, PATCH, DELETE, OPTIONS"}));

  // Origins are compared as whole strings, without normalizing case or a trailing slash. A refused
  // origin still gets its 200, only without the CORS headers.
  for (const char* origin :
       {"https://app.example/", "HTTPS://APP.EXAMPLE", "https://evil.example", ""}) {
    const auto response =
        request(support::get("/healthz", std::string("Origin: ") + origin + "\r\n"));
    EXPECT_EQ(response.status, 200) << origin;
    EXPECT_FALSE(response.header("Access-Control-Allow-Origin")) << origin;
    EXPECT_FALSE(response.header("Vary")) << origin;
  }
}

TEST_F(ApiTest, EveryOptionsRequestIs204) {
  // The unknown path gets 204 too, so OPTIONS is answered without regard to routes.
  for (const char* path : {"/healthz", "/no/such/path", "/v1/auth/login"}) {
    const auto bare = request(std::string("OPTIONS ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(bare.status, 204) << path;
    EXPECT_EQ(bare.body, "");
    // HTTP forbids Content-Length on a 204 answer.
    EXPECT_FALSE(bare.header("Content-Length"));
    EXPECT_FALSE(bare.header("Access-Control-Allow-Origin"));
    expectSecurityHeaders(bare);
    const auto preflight = request(std::string("OPTIONS ") + path +
                                   " HTTP/1.1\r\nHost: a\r\nOrigin: http://localhost:3000\r\n"
                                   "Access-Control-Request-Method: DELETE\r\n\r\n");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  }
}

TEST_F(ApiTest, RequestIdIsNeverEchoed) {
  const auto response = request(support::get("/healthz", "X-Request-Id: abc-123\r\n"));
  EXPECT_EQ(response.status, 200);
  // Looks through every header value, so an echo under another name would be caught too.
  for (const auto& [name, value] : response.headers) {
    EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("abc-123"))) << name;
  }
  EXPECT_FALSE(response.header("X-Request-Id"));
}

// Builds its own server because the fixture's list of origins is fixed at construction. Entry and
// Origin are equal here, so a plain string comparison alone would allow the request.
TEST(CorsOrigins, EmptyEntryNeverMatchesEmptyOrigin) {
  support::TestServer server(
      NewWithOptions(Options{.CORSOrigins = {""},
                             .Readiness = [](Context&) -> Task<Error> { co_return Error(); }})
          .Handler());
  RawClient client(server.port());
  const auto response = client.roundTrip(support::get("/healthz", "Origin: \r\n"));
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->header("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace qora::httpapi
