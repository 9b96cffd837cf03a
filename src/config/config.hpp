#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/environment.hpp"
#include "config/login_throttle.hpp"

namespace qora::config {

// The service configuration, filled once at start from QORA_* environment variables.
struct Config {
  std::string Environment;
  std::string HTTPAddr;     // host:port; an empty host listens on all interfaces
  std::string PublicURL;    // checked at start and read by nothing: clients configure it
  std::string DatabaseURL;  // handed unchanged to the PostgreSQL pool
  std::string RedisAddr;
  std::string RedisPassword;  // exactly as set, white space included
  std::vector<std::string> CORSOrigins;
  // Sentinels ("host:port") that name the Redis master; empty: RedisAddr is used.
  std::vector<std::string> RedisSentinels;
  std::string RedisMasterName;        // the master's name at the Sentinels
  std::string RedisSentinelPassword;  // the Sentinels' own, exactly as set
  std::chrono::nanoseconds ShutdownWindow = std::chrono::seconds(10);
  // After the first stop signal, how long /readyz says no and answers close their connection
  // before the shutdown begins; zero stops at once.
  std::chrono::seconds DrainWindow{0};
  // Where /metrics is served ("host:port"); empty: nowhere, and nothing is recorded.
  std::string MetricsAddr;
  // One record per answered request.
  bool AccessLog = false;
  // Limits on logins and registrations, counted in Redis; off unless asked for.
  config::LoginThrottle LoginThrottle;

  // Exactly "production" switches on the stricter rules and secure cookies.
  bool production() const { return Environment == "production"; }
};

// Reads and validates the configuration; the error is the first broken rule's message.
Result<Config> Load(const Lookup& lookup = processEnvironment());

}  // namespace qora::config
