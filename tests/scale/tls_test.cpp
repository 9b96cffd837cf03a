// The proxy as shipped terminates TLS for the three instances and sends plain HTTP there.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "scale/load_balancer.hpp"
#include "support/child_process.hpp"
#include "support/curl.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

// Each case is one curl run against the proxy, compared with the text curl prints, so a single
// test covers serving, trust, protocol version and redirect.
TEST(Tls, HttpsIsServedWithTheCertificatePlainHttpRedirectedOldTlsRefused) {
  std::vector<std::unique_ptr<support::Instance>> instances;
  std::array<std::uint16_t, support::LoadBalancer::kInstances> ports{};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ports[i] = static_cast<std::uint16_t>(support::freePort());
    instances.push_back(
        std::make_unique<support::Instance>("api" + std::to_string(i + 1), ports[i], 0s));
    instances.back()->start();
  }
  // The default for this argument serves plain HTTP; the redirect case below needs the shipped
  // behaviour.
  const support::LoadBalancer balancer(ports, support::LoadBalancer::PlainHttp::kRedirected);
  const std::string tls = std::to_string(balancer.tlsPort());
  const std::string trusted =
      "--cacert " + balancer.certificatePath() + " --resolve localhost:" + tls + ":127.0.0.1 ";
  const std::string https = "https://localhost:" + tls;

  // The expected text is curl's -w output. A code of 000 means no HTTP response arrived, which is
  // how a failed handshake shows, and a verify result of 0 means the certificate was accepted. No
  // case passes -L, so a redirect is reported and not followed.
  const struct {
    std::string arguments;
    std::string expected;
  } cases[] = {
      // Served through TLS, with the certificate the configuration names.
      {trusted + "-o /dev/null -w '%{http_code} %{ssl_verify_result}' " + https + "/v1/products",
       "200 0"},
      {trusted + "-o /dev/null -w '%{http_code}' " + https + "/readyz", "200"},
      // Without trusting that certificate, curl refuses the connection.
      {"-o /dev/null -w '%{http_code}' --resolve localhost:" + tls + ":127.0.0.1 " + https +
           "/v1/products",
       "000"},
      {trusted + "--tls-max 1.1 -o /dev/null -w '%{http_code}' " + https + "/v1/products", "000"},
      {"-o /dev/null -w '%{http_code} %{redirect_url}' http://localhost:" +
           std::to_string(balancer.port()) + "/v1/products?x=1",
       "301 https://localhost:" + std::to_string(balancer.port()) + "/v1/products?x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::curl(c.arguments), c.expected) << c.arguments << "\n" << balancer.log();
  }
  // A stop that times out yields nullopt, which also differs from 0 and fails here.
  for (const auto& instance : instances) {
    EXPECT_EQ(instance->stop(10s), 0) << instance->name();
  }
}

}  // namespace
}  // namespace qora
