#include "config/config.hpp"

#include <string_view>

#include "base/text.hpp"
#include "config/drain_seconds.hpp"
#include "config/host_port.hpp"
#include "config/postgres_url.hpp"
#include "config/secret_files.hpp"
#include "config/split_csv.hpp"

namespace qora::config {
namespace {

// Development defaults: everything on this machine's loopback host.
namespace defaults {
constexpr std::string_view kEnvironment = "development";
constexpr std::string_view kHTTPAddr = ":8080";
constexpr std::string_view kPublicURL = "http://localhost:3000";
constexpr std::string_view kDatabaseURL =
    "postgres://qora:local_pass_xy@localhost:5432/qora?sslmode=disable";
constexpr std::string_view kRedisAddr = "localhost:6379";
constexpr std::string_view kCORSOrigins = "http://localhost:3000";
constexpr std::string_view kRedisMasterName = "qora";
constexpr std::string_view kDrainSeconds = "0";
}  // namespace defaults

constexpr std::string_view kPublicURLScheme = "QORA_PUBLIC_URL must use http or https";
constexpr std::string_view kPublicURLInsecure = "QORA_PUBLIC_URL must use https in production";
constexpr std::string_view kRedisPasswordMissing = "QORA_REDIS_PASSWORD is required in production";
constexpr std::string_view kBadSentinels = "QORA_REDIS_SENTINELS must list host:port addresses";
constexpr std::string_view kBadMetricsAddr = "QORA_METRICS_ADDR must be host:port";
constexpr std::string_view kMetricsOnHTTPAddr = "QORA_METRICS_ADDR must differ from QORA_HTTP_ADDR";

Config read(const Lookup& lookup) {
  Config config;
  config.Environment = env(lookup, "QORA_ENV", defaults::kEnvironment);
  config.HTTPAddr = env(lookup, "QORA_HTTP_ADDR", defaults::kHTTPAddr);
  config.PublicURL = env(lookup, "QORA_PUBLIC_URL", defaults::kPublicURL);
  config.DatabaseURL = env(lookup, "QORA_DATABASE_URL", defaults::kDatabaseURL);
  config.RedisAddr = env(lookup, "QORA_REDIS_ADDR", defaults::kRedisAddr);
  config.RedisPassword = std::string(lookup("QORA_REDIS_PASSWORD").value_or(""));
  config.CORSOrigins = splitCSV(env(lookup, "QORA_CORS_ORIGINS", defaults::kCORSOrigins));
  config.RedisSentinels = splitCSV(env(lookup, "QORA_REDIS_SENTINELS", ""));
  config.RedisMasterName = env(lookup, "QORA_REDIS_MASTER_NAME", defaults::kRedisMasterName);
  config.RedisSentinelPassword = std::string(lookup("QORA_REDIS_SENTINEL_PASSWORD").value_or(""));
  return config;
}

Error validateURLsAndPasswords(const Config& config) {
  const bool production = config.production();
  if (Error invalid = validatePostgresURL(config.DatabaseURL, production)) {
    return invalid;
  }
  const std::string_view publicURL = config.PublicURL;
  if (!publicURL.starts_with("http://") && !publicURL.starts_with("https://")) {
    return Error::New(std::string(kPublicURLScheme));
  }
  if (!production) {
    return {};
  }
  if (!publicURL.starts_with("https://")) {
    return Error::New(std::string(kPublicURLInsecure));
  }
  // Blank counts as missing, but the password itself is kept as set.
  if (trimSpace(config.RedisPassword).empty()) {
    return Error::New(std::string(kRedisPasswordMissing));
  }
  return {};
}

// The high-availability settings, checked after every other rule.
Error validateSentinels(const Config& config) {
  for (const std::string& sentinel : config.RedisSentinels) {
    if (!isHostPort(sentinel)) {
      return Error::New(std::string(kBadSentinels));
    }
  }
  return {};
}

Error validateMetricsAddr(const Config& config) {
  if (config.MetricsAddr.empty()) {
    return {};
  }
  if (!isListenAddress(config.MetricsAddr)) {
    return Error::New(std::string(kBadMetricsAddr));
  }
  if (config.MetricsAddr == config.HTTPAddr) {
    return Error::New(std::string(kMetricsOnHTTPAddr));
  }
  return {};
}

Error validate(const Config& config) {
  if (Error invalid = validateURLsAndPasswords(config)) {
    return invalid;
  }
  return validateSentinels(config);
}

}  // namespace

Result<Config> Load(const Lookup& lookup) {
  const SecretFiles secretFiles(lookup);
  Config config = read(secretFiles.lookup());
  if (Error invalid = validate(config)) {
    return invalid;
  }
  // Checked after every older rule, so that their order and messages stay as they were.
  const Result<std::chrono::seconds> drain =
      parseDrainSeconds(env(lookup, "QORA_DRAIN_SECONDS", defaults::kDrainSeconds));
  if (!drain) {
    return drain.error();
  }
  config.DrainWindow = *drain;
  config.MetricsAddr = env(lookup, "QORA_METRICS_ADDR", "");
  if (Error invalid = validateMetricsAddr(config)) {
    return invalid;
  }
  if (secretFiles.error()) {
    return secretFiles.error();
  }
  const Result<bool> accessLog = onOff(lookup, "QORA_ACCESS_LOG");
  if (!accessLog) {
    return accessLog.error();
  }
  config.AccessLog = *accessLog;
  Result<config::LoginThrottle> throttle = loadLoginThrottle(lookup);
  if (!throttle) {
    return throttle.error();
  }
  config.LoginThrottle = std::move(*throttle);
  return config;
}

}  // namespace qora::config
