// The metrics listener of the built binary, on the test PostgreSQL and Redis.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "metrics/promtool.hpp"
#include "metrics/scrape_text.hpp"
#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/secrets.hpp"
#include "support/served_api.hpp"

namespace qora::support {
namespace {

using namespace std::chrono_literals;

// Every test starts its own instance of the binary, so counters begin at zero and exact values can
// be expected. API and metrics requests go to different ports, and each helper call opens a new
// connection that closes when the call returns.
class MetricsListener : public ::testing::Test {
 protected:
  MetricsListener()
      : metricsPort_(static_cast<std::uint16_t>(freePort())),
        binary_({{"QORA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)}}) {}

  std::optional<ParsedResponse> api(const std::string& request) {
    RawClient client(binary_.port());
    return client.roundTrip(request);
  }
  // `head` tells the reader that the answer has no body even though its Content-Length is not
  // zero; otherwise it would wait for bytes that never come.
  std::optional<ParsedResponse> metrics(const std::string& request, bool head = false) {
    RawClient client(metricsPort_);
    client.send(request);
    return client.read(head);
  }
  ScrapeText scrape() {
    const std::optional<ParsedResponse> answer = metrics(get("/metrics"));
    // A failed scrape marks the test failed but still returns an empty text, so the caller's own
    // expectations run too.
    EXPECT_TRUE(answer && answer->status == 200);
    return ScrapeText(answer ? answer->body : "");
  }

  // Must stay declared before `binary_`, whose environment is built from it.
  std::uint16_t metricsPort_;
  ServedApi binary_;
};

TEST_F(MetricsListener, AnswersOnlyMetricsWhileTheAPIPortNeverDoes) {
  const std::optional<ParsedResponse> onAPI = api(get("/metrics"));
  ASSERT_TRUE(onAPI);
  EXPECT_EQ(onAPI->status, 404);

  const std::optional<ParsedResponse> scraped = metrics(get("/metrics"));
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scraped->body.find("# TYPE qora_http_requests_total counter"), std::string::npos);

  const std::optional<ParsedResponse> head =
      metrics("HEAD /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_GT(std::stol(head->header("Content-Length").value_or("0")), 0);

  // "/metrics/" is in the list to show that the path has to match exactly.
  for (const std::string path : {"/", "/metrics/", "/v1/products", "/healthz"}) {
    const std::optional<ParsedResponse> other = metrics(get(path));
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
  // The path is known and only the method is wrong, hence 405 and not 404.
  const std::optional<ParsedResponse> posted = metrics(post("/metrics", "{}"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
}

// Sends a fixed set of requests, then compares the counters with what that set must have caused.
// Any request added before the scrape changes the expected numbers below.
TEST_F(MetricsListener, CountsAKnownMixExactly) {
  // The process id keeps the address from colliding with one that an earlier run registered, which
  // would not be answered with 201.
  const std::string email = "metrics-" + std::to_string(::getpid()) + "@example.com";
  const std::string password = "metrics-secret-pass";
  // Recorded secrets are what `secretsIn` looks for in the scrape at the end.
  recordSecret(password);
  ASSERT_EQ(api(get("/v1/products"))->status, 200);
  ASSERT_EQ(api(get("/no/such/path"))->status, 404);
  ASSERT_EQ(api(post("/v1/auth/register", credentials(email, password)))->status, 201);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(api(post("/v1/auth/login", credentials(email, "not-the-password")))->status, 401);
  }
  const std::optional<ParsedResponse> loggedIn =
      api(post("/v1/auth/login", credentials(email, password)));
  ASSERT_EQ(loggedIn->status, 200);
  const std::string cookie = sessionCookie(*loggedIn);
  // Keeps only the cookie's value, the text between the first '=' and the first '\r'. In "s=abc\r"
  // these are at 1 and 5, so 5 - 1 - 1 = 3 characters are taken from position 2: "abc".
  recordSecret(cookie.substr(cookie.find('=') + 1, cookie.find('\r') - cookie.find('=') - 1));

  const ScrapeText text = scrape();
  // Registration and the successful login each create a session, hence two sessions and two Redis
  // "set" commands. The login duration count of 3 is two refusals plus one success. The zeros
  // matter as well: a series missing from the scrape reads as NaN, which equals nothing, so they
  // prove that the series is present.
  const std::vector<std::pair<std::string, double>> expected = {
      {R"(qora_http_requests_total{method="GET",route="/v1/products",code="200"})", 1},
      {R"(qora_http_requests_total{method="GET",route="unmatched",code="404"})", 1},
      {R"(qora_http_requests_total{method="POST",route="/v1/auth/register",code="201"})", 1},
      {R"(qora_http_requests_total{method="POST",route="/v1/auth/login",code="401"})", 2},
      {R"(qora_http_requests_total{method="POST",route="/v1/auth/login",code="200"})", 1},
      {R"(qora_http_request_duration_seconds_count{method="POST",route="/v1/auth/login"})", 3},
      {R"(qora_logins_total{result="success"})", 1},
      {R"(qora_logins_total{result="wrong_credentials"})", 2},
      {R"(qora_logins_total{result="invalid_request"})", 0},
      {R"(qora_logins_total{result="unavailable"})", 0},
      {R"(qora_registrations_total{result="created"})", 1},
      {R"(qora_registrations_total{result="taken"})", 0},
      {"qora_sessions_created_total", 2},
      {"qora_logouts_total", 0},
      {"qora_password_hash_seconds_count", 4},  // one hash, three comparisons
      {"qora_password_hash_wait_seconds_count", 4},
      {"qora_password_hash_queue_length", 0},
      {"qora_http_requests_in_flight", 0},
      {R"(qora_redis_commands_total{command="set",result="ok"})", 2},
      {R"(qora_db_errors_total{kind="query"})", 0},
      {R"(qora_http_rejected_requests_total{code="400"})", 0},
      {"qora_log_records_dropped_total", 0},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(text.value(series), value) << series;
  }
  // No request is running; the metrics listener's own connections are not counted.
  EXPECT_EQ(text.value(R"(qora_http_connections{state="active"})"), 0);
  // Only a lower bound, because the number of idle connections depends on the pool.
  EXPECT_GE(text.value(R"(qora_db_pool_connections{state="idle"})"), 1);
  EXPECT_EQ(text.value(R"(qora_build_info{version="0.1.0"})"), 1);
  EXPECT_GT(text.value("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(text.value("process_open_fds"), 3);

  // Every histogram's +Inf bucket equals its count.
  std::size_t histograms = 0;
  // Derives the count series from each +Inf bucket. For x_bucket{route="/a",le="+Inf"} the name
  // ends at `at`, and skipping the 7 characters of "_bucket" leaves the braces. Removing the le
  // label gives {route="/a"}, so the series looked up is x_count{route="/a"}. When le was the only
  // label, "{}" remains and is dropped, because such a count is written without braces.
  for (const auto& [series, value] : text.series()) {
    const std::size_t at = series.find("_bucket{");
    if (at == std::string::npos || series.find("le=\"+Inf\"") == std::string::npos) {
      continue;
    }
    std::string labels = series.substr(at + 7);
    labels = std::regex_replace(labels, std::regex(R"(,?le="\+Inf")"), "");
    const std::string count = series.substr(0, at) + "_count" + (labels == "{}" ? "" : labels);
    EXPECT_EQ(text.value(count), value) << series;
    ++histograms;
  }
  // Without this the loop would also pass if it had matched no histogram at all.
  EXPECT_GE(histograms, 6U);

  EXPECT_TRUE(secretsIn(text.raw()).empty()) << "a secret in the scrape";
  EXPECT_EQ(text.raw().find(email), std::string::npos);
  // An unknown path is counted under "unmatched", so text chosen by a client does not become a
  // label value.
  EXPECT_EQ(text.raw().find("/no/such/path"), std::string::npos);
}

TEST_F(MetricsListener, CountsWhatTheServerRefusedItselfAndOpenConnections) {
  // Stays open to the end of the test, so that one idle connection is there to be counted.
  RawClient kept(binary_.port());
  ASSERT_EQ(kept.roundTrip(get("/healthz"))->status, 200);
  {
    // Both clients live only in this block; leaving it closes their connections, which the wait
    // below depends on.
    RawClient malformed(binary_.port());
    ASSERT_EQ(malformed.roundTrip("GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n")->status,
              400);
    RawClient oversized(binary_.port());
    // The value alone is 1,048,576 + 1,024 = 1,049,600 bytes long.
    const std::string header =
        "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1 << 20) + 1024, 'a') + "\r\n\r\n";
    ASSERT_EQ(oversized.roundTrip(header)->status, 431);
  }
  // A refused connection counts as active until the server has closed it, which it does once
  // the client has.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Running out of time is not a failure here; the expectations on the next scrape report it.
  while (scrape().value(R"(qora_http_connections{state="active"})") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }

  const ScrapeText text = scrape();
  EXPECT_EQ(text.value(R"(qora_http_rejected_requests_total{code="400"})"), 1);
  EXPECT_EQ(text.value(R"(qora_http_rejected_requests_total{code="431"})"), 1);
  EXPECT_EQ(text.value(R"(qora_http_connections{state="active"})"), 0);
  EXPECT_GE(text.value(R"(qora_http_connections{state="idle"})"), 1);  // `kept`, at least
  // Refused requests never reach the routes.
  EXPECT_TRUE(std::isnan(
      text.value(R"(qora_http_requests_total{method="GET",route="unmatched",code="404"})")));
}

TEST_F(MetricsListener, OutputPassesPromtool) {
  // Gives the per-route series a sample, so that promtool has them to check.
  ASSERT_EQ(api(get("/v1/products"))->status, 200);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qora-metrics-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << scrape().raw();
  const CommandResult report = promtool("check metrics < " + file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_EQ(report.output, "");  // not even a naming hint
}

TEST(PrometheusFiles, ShippedConfigurationAndAlertsAreValid) {
  const CommandResult report =
      promtool(std::string("check config ") + QORA_DEPLOY_DIR + "/prometheus/prometheus.yml");
  EXPECT_EQ(report.status, 0) << report.output;
  // The number is that of the shipped rules, so adding or removing one means changing it here.
  EXPECT_NE(report.output.find("SUCCESS: 5 rules found"), std::string::npos) << report.output;
  // The alerts fire for an instance down or not ready, and only after their wait.
  const CommandResult rules =
      promtool(std::string("test rules ") + QORA_METRICS_TEST_DIR + "/alerts_test.yml");
  EXPECT_EQ(rules.status, 0) << rules.output;
  EXPECT_NE(rules.output.find("SUCCESS"), std::string::npos) << rules.output;
}

}  // namespace
}  // namespace qora::support
