#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/served_api.hpp"
#include "support/temp_directory.hpp"

namespace qora::support {

// One qora-api instance on a fixed loopback port, on the test's PostgreSQL and Redis, with
// `overrides` on top; it can be stopped and started again on the same port.
class Instance {
 public:
  Instance(std::string name, std::uint16_t port, std::chrono::seconds drain,
           Environment overrides = {});

  const std::string& name() const { return name_; }
  std::uint16_t port() const { return port_; }
  // Starts the binary and returns once /healthz answers; throws when it does not.
  void start();
  // SIGTERM, then the exit status (nullopt when it did not exit within `timeout`).
  std::optional<int> stop(std::chrono::milliseconds timeout);
  ChildProcess& process() { return *process_; }

 private:
  std::string name_;
  std::uint16_t port_;
  std::chrono::seconds drain_;
  Environment overrides_;
  std::unique_ptr<ChildProcess> process_;
};

// HAProxy with deploy/haproxy.cfg as shipped, its example addresses replaced by the test's
// and its certificate by a throwaway one made with openssl for "localhost".
class LoadBalancer {
 public:
  static constexpr std::size_t kInstances = 3;
  // What the plain HTTP port does: serve (so that a load of plain clients reaches the
  // instances; the one line that sends them to HTTPS is left out) or, as shipped, redirect.
  enum class PlainHttp { kServed, kRedirected };
  // The proxy's own limit on logins and registrations per client address: as shipped, or
  // lifted for a load that stands for many users from the test's one address.
  enum class LoginLimit { kShipped, kLifted };

  explicit LoadBalancer(const std::array<std::uint16_t, kInstances>& instancePorts,
                        PlainHttp plain = PlainHttp::kServed,
                        LoginLimit limit = LoginLimit::kShipped);
  ~LoadBalancer();
  LoadBalancer(const LoadBalancer&) = delete;
  LoadBalancer& operator=(const LoadBalancer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  // The throwaway certificate, for a client to trust.
  std::string certificatePath() const { return (certificates_->path() / "cert.pem").string(); }
  // How often HAProxy has logged the instance's move to `state` ("UP", "DOWN").
  int transitions(const std::string& instance, const std::string& state) const;
  std::string log() const;

 private:
  std::uint16_t port_;
  std::uint16_t tlsPort_;
  std::unique_ptr<TempDirectory> certificates_;
  std::string configPath_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qora::support
