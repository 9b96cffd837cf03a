// Debian's blackbox exporter with deploy/prometheus/blackbox.yml, probing the built binary's
// /readyz as the shipped Prometheus configuration asks it to.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/curl.hpp"
#include "support/served_api.hpp"

namespace qora::support {
namespace {

using namespace std::chrono_literals;

std::string shipped(const std::string& file) {
  std::ifstream in(std::string(QORA_DEPLOY_DIR) + "/prometheus/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BlackboxExporter {
 public:
  BlackboxExporter()
      : port_(static_cast<std::uint16_t>(freePort())),
        process_(QORA_BLACKBOX_EXPORTER, {},
                 {"--config.file=" + std::string(QORA_DEPLOY_DIR) + "/prometheus/blackbox.yml",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"}) {}

  // The exporter's answer to a probe of `target` with `module`; waits for it to listen.
  std::string probe(const std::string& module, const std::string& target) {
    const std::string url = "'http://127.0.0.1:" + std::to_string(port_) +
                            "/probe?module=" + module + "&target=" + target + "'";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string body = curl("-f " + url);
      if (body.find("probe_success") != std::string::npos) {
        return body;
      }
      std::this_thread::sleep_for(50ms);  // not listening yet
    }
    ADD_FAILURE() << "the exporter never answered: " << process_.errors();
    return "";
  }

 private:
  std::uint16_t port_;
  ChildProcess process_;
};

TEST(Blackbox, ReadyzOfAServingInstanceSucceedsOfOneWithoutItsStoreFails) {
  // The module the shipped scrape configuration names.
  const std::string prometheus = shipped("prometheus.yml");
  ASSERT_NE(prometheus.find("module: [qora_readyz]"), std::string::npos) << prometheus;

  ServedApi ready;
  // PostgreSQL and Redis on ports where nothing listens: /readyz answers 503.
  ServedApi unready(
      {{"QORA_DATABASE_URL",
        "postgres://qora:pw@127.0.0.1:" + std::to_string(freePort()) + "/qora?sslmode=disable"},
       {"QORA_REDIS_ADDR", "127.0.0.1:" + std::to_string(freePort())}});
  BlackboxExporter exporter;
  const struct {
    std::uint16_t port;
    std::string success;
    std::string status;
  } cases[] = {
      {ready.port(), "probe_success 1", "probe_http_status_code 200"},
      {unready.port(), "probe_success 0", "probe_http_status_code 503"},
  };
  for (const auto& c : cases) {
    const std::string body =
        exporter.probe("qora_readyz", "http://127.0.0.1:" + std::to_string(c.port) + "/readyz");
    EXPECT_NE(body.find("\n" + c.success + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\n" + c.status + "\n"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace qora::support
