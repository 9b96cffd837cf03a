// A real Prometheus server scraping the built binary once a second.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/raw_http.hpp"
#include "support/served_api.hpp"
#include "support/temp_directory.hpp"

namespace qora::support {
namespace {

using namespace std::chrono_literals;

// Encodes a query expression for use in a URL. Everything but letters, digits, '_', '-' and '.'
// becomes '%' and two hex digits, so up{job="qora"} turns into up%7Bjob%3D%22qora%22%7D.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A negative char must not reach isalnum, and the shift below needs a value from 0 to 255.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '_' || c == '-' || c == '.') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

class PrometheusServer {
 public:
  PrometheusServer(const TempDirectory& dir, std::uint16_t target)
      : port_(static_cast<std::uint16_t>(freePort())),
        process_(QORA_PROMETHEUS, {}, arguments(dir, target, port_)) {}

  // The value of an instant query's first sample, or "" while it has none.
  std::string query(const std::string& expression) {
    // A refused connection, an error status and a result without samples all end as "", so
    // `awaitValue` can simply keep asking.
    try {
      RawClient client(port_, 2s);
      const std::optional<ParsedResponse> answer =
          client.roundTrip(get("/api/v1/query?query=" + percentEncoded(expression)));
      if (!answer || answer->status != 200) {
        return "";
      }
      // ..."value":[1797427217.02,"3"]...
      const std::size_t value = answer->body.find("\"value\":[");
      // In ,"3"] the value starts two characters after `open` and ends before the next quote. If
      // "value":[ is missing, `open` is npos too and `open + 2` wraps round to 1; that does no
      // harm, as all three positions are checked before substr.
      const std::size_t open = answer->body.find(",\"", value);
      const std::size_t close = answer->body.find('"', open + 2);
      if (value == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return "";
      }
      return answer->body.substr(open + 2, close - open - 2);
    } catch (const std::exception&) {
      return "";  // not listening yet
    }
  }

  // Queries until the answer is `expected` or `timeout` passes; returns the last answer.
  std::string awaitValue(const std::string& expression, const std::string& expected,
                         std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Asked once before the clock is looked at, so even a zero timeout yields one real answer.
    std::string last = query(expression);
    while (last != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      last = query(expression);
    }
    return last;
  }

  ChildProcess& process() { return process_; }

 private:
  // Static because it runs while the members are still being initialized. It also writes the
  // configuration file, which is closed by the end of that statement and so complete before the
  // process starts.
  static std::vector<std::string> arguments(const TempDirectory& dir, std::uint16_t target,
                                            std::uint16_t port) {
    const std::filesystem::path config = dir.path() / "prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: qora\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << target << "']\n";
    return {"--config.file=" + config.string(),
            "--storage.tsdb.path=" + (dir.path() / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
  }

  // Declared before `process_`, whose arguments contain it.
  std::uint16_t port_;
  ChildProcess process_;
};

TEST(PrometheusServer, ScrapesTheBinaryAndReadsItsCounters) {
  const auto metricsPort = static_cast<std::uint16_t>(freePort());
  ServedApi binary({{"QORA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  // These requests finish before Prometheus starts, so the counter already stands at 3 for its
  // first scrape.
  for (int i = 0; i < 3; ++i) {
    RawClient client(binary.port());
    ASSERT_EQ(client.roundTrip(get("/v1/products"))->status, 200);
  }
  const TempDirectory dir("qora-prometheus");
  PrometheusServer prometheus(dir, metricsPort);

  // Waits for a successful scrape first; the long limit covers the server's start, and the counter
  // then needs less time.
  EXPECT_EQ(prometheus.awaitValue(R"(up{job="qora"})", "1", 30s), "1")
      << prometheus.process().errors();
  EXPECT_EQ(
      prometheus.awaitValue(
          R"(qora_http_requests_total{job="qora",route="/v1/products",code="200"})", "3", 10s),
      "3");
}

}  // namespace
}  // namespace qora::support
