#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "fake_environment.hpp"

namespace qora::config {
namespace {

using std::chrono::seconds;

constexpr const char* kValidDatabaseURL = "postgres://api:secret@db.internal:5432/qora";

// A production setup that passes every rule; cases break one or more parts of it.
FakeEnvironment validProduction() {
  return {
      {"QORA_ENV", "production"},
      {"QORA_PUBLIC_URL", "https://qora.example"},
      {"QORA_DATABASE_URL", kValidDatabaseURL},
      {"QORA_REDIS_PASSWORD", "redis-secret"},
  };
}

TEST(Load, DefaultsWhenUnsetEmptyOrBlank) {
  for (const std::string value : {"", " ", "\t\r\n \u00A0\u3000"}) {
    FakeEnvironment environment;
    for (const char* name : {"QORA_ENV", "QORA_HTTP_ADDR", "QORA_PUBLIC_URL", "QORA_DATABASE_URL",
                             "QORA_REDIS_ADDR", "QORA_CORS_ORIGINS"}) {
      environment.set(name, value);
    }
    for (const FakeEnvironment& env : {environment, FakeEnvironment()}) {
      const Result<Config> loaded = Load(env.lookup());
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(loaded->Environment, "development");
      EXPECT_FALSE(loaded->production());
      EXPECT_EQ(loaded->HTTPAddr, ":8080");
      EXPECT_EQ(loaded->PublicURL, "http://localhost:3000");
      EXPECT_EQ(loaded->DatabaseURL,
                "postgres://qora:local_pass_xy@localhost:5432/qora?sslmode=disable");
      EXPECT_EQ(loaded->RedisAddr, "localhost:6379");
      EXPECT_EQ(loaded->RedisPassword, "");
      EXPECT_EQ(loaded->CORSOrigins, std::vector<std::string>{"http://localhost:3000"});
      EXPECT_EQ(loaded->ShutdownWindow, seconds(10));
    }
  }
}

TEST(Load, ReadsEachVariableIntoItsField) {
  const FakeEnvironment environment{
      {"QORA_ENV", " staging\n"},
      {"QORA_HTTP_ADDR", " 127.0.0.1:9090 "},
      {"QORA_PUBLIC_URL", "\thttps://qora.example/app "},
      {"QORA_DATABASE_URL", std::string(" ") + kValidDatabaseURL + "\u3000"},
      {"QORA_REDIS_ADDR", " cache.internal:6380 "},
      {"QORA_REDIS_PASSWORD", "  pass word \t"},
      {"QORA_CORS_ORIGINS", " https://a.example , ,https://b.example,,https://a.example "},
  };
  const Result<Config> loaded = Load(environment.lookup());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Environment, "staging");
  EXPECT_EQ(loaded->HTTPAddr, "127.0.0.1:9090");
  EXPECT_EQ(loaded->PublicURL, "https://qora.example/app");
  EXPECT_EQ(loaded->DatabaseURL, kValidDatabaseURL);
  EXPECT_EQ(loaded->RedisAddr, "cache.internal:6380");
  EXPECT_EQ(loaded->RedisPassword, "  pass word \t");
  EXPECT_EQ(loaded->CORSOrigins, (std::vector<std::string>{"https://a.example", "https://b.example",
                                                           "https://a.example"}));
  EXPECT_EQ(loaded->ShutdownWindow, seconds(10));
}

TEST(Load, LoneCommaGivesNoOrigins) {
  const FakeEnvironment environment{{"QORA_CORS_ORIGINS", ","}};
  const Result<Config> loaded = Load(environment.lookup());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->CORSOrigins.empty());
}

TEST(Load, ProductionDetection) {
  struct Case {
    std::string environment;
    bool production;
  };
  const std::vector<Case> cases = {
      {"production", true}, {" production\t", true}, {"Production", false},   {"PRODUCTION", false},
      {"prod", false},      {"production1", false},  {"production x", false},
  };
  for (const Case& c : cases) {
    // Without a Redis password only a production load fails.
    FakeEnvironment environment = validProduction();
    environment.set("QORA_ENV", c.environment);
    environment.set("QORA_REDIS_PASSWORD", "");
    const Result<Config> loaded = Load(environment.lookup());
    EXPECT_EQ(loaded.ok(), !c.production) << c.environment;
    EXPECT_EQ(loaded.error().message(),
              c.production ? "QORA_REDIS_PASSWORD is required in production" : "")
        << c.environment;
    if (loaded.ok()) {
      EXPECT_FALSE(loaded->production()) << c.environment;
    }
  }
}

TEST(Load, ProductionKeepsRedisPasswordVerbatim) {
  FakeEnvironment environment = validProduction();
  environment.set("QORA_ENV", " production ");
  environment.set("QORA_REDIS_PASSWORD", " s3cret\t");
  const Result<Config> loaded = Load(environment.lookup());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->production());
  EXPECT_EQ(loaded->Environment, "production");
  EXPECT_EQ(loaded->RedisPassword, " s3cret\t");
}

// Loads validProduction() with `variable` set to `value`, or left unset for nullopt.
Result<Config> loadWith(const char* variable, const std::optional<std::string>& value) {
  FakeEnvironment environment = validProduction();
  if (value) {
    environment.set(variable, *value);
  }
  return Load(environment.lookup());
}

struct FailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> overrides;  // applied to validProduction()
  std::string message;                                         // empty: the load succeeds
};

void expectOutcomes(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    FakeEnvironment environment = validProduction();
    for (const auto& [name, value] : c.overrides) {
      environment.set(name, value);
    }
    const Result<Config> loaded = Load(environment.lookup());
    EXPECT_EQ(loaded.ok(), c.message.empty()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

TEST(Load, RulesInOrder) {
  const std::vector<FailureCase> cases = {
      {"valid production", {}, ""},
      {"other scheme",
       {{"QORA_DATABASE_URL", "mysql://api:secret@db/qora"}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {"keyword/value string",
       {{"QORA_DATABASE_URL", "host=db user=api dbname=qora"}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {"no database",
       {{"QORA_DATABASE_URL", "postgres://api:secret@db/"}},
       "QORA_DATABASE_URL must include PostgreSQL host, user and database"},
      {"no password in production",
       {{"QORA_DATABASE_URL", "postgres://api@db/qora"}},
       "QORA_DATABASE_URL must include a PostgreSQL password in production"},
      {"no password outside production",
       {{"QORA_ENV", "development"}, {"QORA_DATABASE_URL", "postgres://api@db/qora"}},
       ""},
      {"public URL without scheme",
       {{"QORA_PUBLIC_URL", "qora.example"}},
       "QORA_PUBLIC_URL must use http or https"},
      {"public URL other scheme",
       {{"QORA_ENV", "development"}, {"QORA_PUBLIC_URL", "ftp://qora.example"}},
       "QORA_PUBLIC_URL must use http or https"},
      {"public URL scheme in capitals",
       {{"QORA_ENV", "development"}, {"QORA_PUBLIC_URL", "HTTP://qora.example"}},
       "QORA_PUBLIC_URL must use http or https"},
      {"bare http:// outside production",
       {{"QORA_ENV", "development"}, {"QORA_PUBLIC_URL", "http://"}},
       ""},
      {"http in production",
       {{"QORA_PUBLIC_URL", "http://qora.example"}},
       "QORA_PUBLIC_URL must use https in production"},
      {"no Redis password",
       {{"QORA_REDIS_PASSWORD", ""}},
       "QORA_REDIS_PASSWORD is required in production"},
      {"blank Redis password",
       {{"QORA_REDIS_PASSWORD", " \t\u3000"}},
       "QORA_REDIS_PASSWORD is required in production"},
      {"database URL reported first",
       {{"QORA_DATABASE_URL", "redis://db"},
        {"QORA_PUBLIC_URL", "ftp://qora.example"},
        {"QORA_REDIS_PASSWORD", ""}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {"public URL before Redis password",
       {{"QORA_PUBLIC_URL", "ftp://qora.example"}, {"QORA_REDIS_PASSWORD", ""}},
       "QORA_PUBLIC_URL must use http or https"},
      {"https before Redis password",
       {{"QORA_PUBLIC_URL", "http://qora.example"}, {"QORA_REDIS_PASSWORD", " "}},
       "QORA_PUBLIC_URL must use https in production"},
  };
  expectOutcomes(cases);
}

TEST(Load, SentinelSettings) {
  const Result<Config> unset = Load(FakeEnvironment().lookup());
  ASSERT_TRUE(unset.ok()) << unset.error().message();
  EXPECT_TRUE(unset->RedisSentinels.empty());
  EXPECT_EQ(unset->RedisMasterName, "qora");
  EXPECT_EQ(unset->RedisSentinelPassword, "");

  const FakeEnvironment environment{
      {"QORA_REDIS_SENTINELS", " 10.0.0.1:26379, ,s2.internal:26380,[::1]:26381 "},
      {"QORA_REDIS_MASTER_NAME", " sessions\t"},
      {"QORA_REDIS_SENTINEL_PASSWORD", " sentinel pass "},
  };
  const Result<Config> loaded = Load(environment.lookup());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->RedisSentinels,
            (std::vector<std::string>{"10.0.0.1:26379", "s2.internal:26380", "[::1]:26381"}));
  EXPECT_EQ(loaded->RedisMasterName, "sessions");
  EXPECT_EQ(loaded->RedisSentinelPassword, " sentinel pass ");
  EXPECT_EQ(loaded->RedisAddr, "localhost:6379");  // read as before, unused with Sentinels
}

TEST(Load, SentinelAddressesCheckedAfterEveryOtherRule) {
  constexpr const char* kBadSentinels = "QORA_REDIS_SENTINELS must list host:port addresses";
  const std::vector<FailureCase> cases = {
      {"blank list", {{"QORA_REDIS_SENTINELS", " , "}}, ""},
      {"one sentinel", {{"QORA_REDIS_SENTINELS", "127.0.0.1:26379"}}, ""},
      {"no port", {{"QORA_REDIS_SENTINELS", "127.0.0.1:26379,s2.internal"}}, kBadSentinels},
      {"empty port", {{"QORA_REDIS_SENTINELS", "s1:"}}, kBadSentinels},
      {"port zero", {{"QORA_REDIS_SENTINELS", "s1:0"}}, kBadSentinels},
      {"port too large", {{"QORA_REDIS_SENTINELS", "s1:65536"}}, kBadSentinels},
      {"port not a number", {{"QORA_REDIS_SENTINELS", "s1:port"}}, kBadSentinels},
      {"no host", {{"QORA_REDIS_SENTINELS", ":26379"}}, kBadSentinels},
      {"IPv6 without brackets", {{"QORA_REDIS_SENTINELS", "::1:26379"}}, kBadSentinels},
      {"user information", {{"QORA_REDIS_SENTINELS", "u:p@s1:26379"}}, kBadSentinels},
      {"URL", {{"QORA_REDIS_SENTINELS", "redis://s1:26379"}}, kBadSentinels},
      {"Redis password still first",
       {{"QORA_REDIS_SENTINELS", "s1"}, {"QORA_REDIS_PASSWORD", ""}},
       "QORA_REDIS_PASSWORD is required in production"},
      {"database URL still first",
       {{"QORA_REDIS_SENTINELS", "s1"}, {"QORA_DATABASE_URL", "mysql://db/qora"}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {"outside production too",
       {{"QORA_ENV", "development"}, {"QORA_REDIS_SENTINELS", "s1"}},
       kBadSentinels},
  };
  expectOutcomes(cases);
}

TEST(Load, DrainSeconds) {
  constexpr std::string_view kBad =
      "QORA_DRAIN_SECONDS must be a whole number of seconds from 0 to 300";
  const struct {
    std::optional<std::string> value;
    std::optional<seconds> drain;  // nullopt: the load fails
  } cases[] = {
      {std::nullopt, seconds(0)}, {"", seconds(0)},      {" \t", seconds(0)},
      {"0", seconds(0)},          {" 15 ", seconds(15)}, {"300", seconds(300)},
      {"007", seconds(7)},        {"301", std::nullopt}, {"-1", std::nullopt},
      {"+5", std::nullopt},       {"5s", std::nullopt},  {"1.5", std::nullopt},
      {"ten", std::nullopt},      {"1 0", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<Config> loaded = loadWith("QORA_DRAIN_SECONDS", c.value);
    const std::string name = c.value.value_or("unset");
    ASSERT_EQ(loaded.ok(), c.drain.has_value()) << name;
    if (c.drain) {
      EXPECT_EQ(loaded->DrainWindow, *c.drain) << name;
    } else {
      EXPECT_EQ(loaded.error().message(), kBad) << name;
    }
  }
}

// The drain rule comes after every other one: an older rule's message wins.
TEST(Load, DrainSecondsCheckedLast) {
  const char* kBadDrain = "QORA_DRAIN_SECONDS must be a whole number of seconds from 0 to 300";
  expectOutcomes({
      {"database URL first",
       {{"QORA_DRAIN_SECONDS", "-3"}, {"QORA_DATABASE_URL", "mysql://db/qora"}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {"public URL first",
       {{"QORA_DRAIN_SECONDS", "-3"}, {"QORA_PUBLIC_URL", "http://qora.example"}},
       "QORA_PUBLIC_URL must use https in production"},
      {"Redis password first",
       {{"QORA_DRAIN_SECONDS", "-3"}, {"QORA_REDIS_PASSWORD", " "}},
       "QORA_REDIS_PASSWORD is required in production"},
      {"outside production too",
       {{"QORA_ENV", "development"}, {"QORA_DRAIN_SECONDS", "later"}},
       kBadDrain},
  });
}

TEST(Load, MetricsAddress) {
  constexpr const char* kBad = "QORA_METRICS_ADDR must be host:port";
  constexpr const char* kSame = "QORA_METRICS_ADDR must differ from QORA_HTTP_ADDR";
  const struct {
    std::optional<std::string> value;
    std::string metricsAddr;  // as loaded, when the load succeeds
    std::string message;      // empty: the load succeeds
  } cases[] = {
      {std::nullopt, "", ""},
      {" ", "", ""},
      {" 127.0.0.1:9464 ", "127.0.0.1:9464", ""},
      {":9464", ":9464", ""},
      {"[::1]:9464", "[::1]:9464", ""},
      {"metrics.internal:65535", "metrics.internal:65535", ""},
      {"127.0.0.1", "", kBad},
      {"127.0.0.1:", "", kBad},
      {":0", "", kBad},
      {":65536", "", kBad},
      {":http", "", kBad},
      {"::1:9464", "", kBad},
      {"u@host:9464", "", kBad},
      {"http://host:9464", "", kBad},
      {":8080", "", kSame},
  };
  for (const auto& c : cases) {
    const Result<Config> loaded = loadWith("QORA_METRICS_ADDR", c.value);
    const std::string name = c.value.value_or("unset");
    ASSERT_EQ(loaded.ok(), c.message.empty()) << name;
    if (loaded.ok()) {
      EXPECT_EQ(loaded->MetricsAddr, c.metricsAddr) << name;
    } else {
      EXPECT_EQ(loaded.error().message(), c.message) << name;
    }
  }
  FakeEnvironment sameAsHTTP{{"QORA_HTTP_ADDR", "127.0.0.1:9000"},
                             {"QORA_METRICS_ADDR", " 127.0.0.1:9000 "}};
  EXPECT_EQ(Load(sameAsHTTP.lookup()).error().message(), kSame);
}

// The metrics rule comes after every other one, the drain rule included.
TEST(Load, MetricsAddressCheckedLast) {
  expectOutcomes({
      {"database URL first",
       {{"QORA_METRICS_ADDR", "nowhere"}, {"QORA_DATABASE_URL", "mysql://db/qora"}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {"Sentinels first",
       {{"QORA_METRICS_ADDR", "nowhere"}, {"QORA_REDIS_SENTINELS", "s1"}},
       "QORA_REDIS_SENTINELS must list host:port addresses"},
      {"drain first",
       {{"QORA_METRICS_ADDR", "nowhere"}, {"QORA_DRAIN_SECONDS", "-3"}},
       "QORA_DRAIN_SECONDS must be a whole number of seconds from 0 to 300"},
  });
}

TEST(Load, LoginThrottle) {
  constexpr const char* kBadSwitch = "QORA_LOGIN_THROTTLE must be on or off";
  constexpr const char* kBadProxies = "QORA_TRUSTED_PROXIES must list IP addresses or CIDR ranges";
  const auto badRule = [](const std::string& name) {
    return name + " must be count/seconds, both whole numbers from 1";
  };
  expectOutcomes({
      {"on", {{"QORA_LOGIN_THROTTLE", " on "}}, ""},
      {"off", {{"QORA_LOGIN_THROTTLE", "off"}}, ""},
      {"empty", {{"QORA_LOGIN_THROTTLE", ""}}, ""},
      {"upper case", {{"QORA_LOGIN_THROTTLE", "ON"}}, kBadSwitch},
      {"a number", {{"QORA_LOGIN_THROTTLE", "1"}}, kBadSwitch},
      {"address rule", {{"QORA_LOGIN_THROTTLE_ADDRESS", "100/60"}}, ""},
      {"no window",
       {{"QORA_LOGIN_THROTTLE_ADDRESS", "100"}},
       badRule("QORA_LOGIN_THROTTLE_ADDRESS")},
      {"zero count", {{"QORA_LOGIN_THROTTLE_PAIR", "0/60"}}, badRule("QORA_LOGIN_THROTTLE_PAIR")},
      {"window over a day",
       {{"QORA_LOGIN_THROTTLE_ACCOUNT", "5/86401"}},
       badRule("QORA_LOGIN_THROTTLE_ACCOUNT")},
      {"window with a unit",
       {{"QORA_LOGIN_THROTTLE_ACCOUNT", "5/1m"}},
       badRule("QORA_LOGIN_THROTTLE_ACCOUNT")},
      {"proxies",
       {{"QORA_TRUSTED_PROXIES", "10.0.0.1, 192.168.0.0/16,fd00::/8, ::ffff:10.1.1.1"}},
       ""},
      {"prefix too long", {{"QORA_TRUSTED_PROXIES", "10.0.0.0/33"}}, kBadProxies},
      {"host name", {{"QORA_TRUSTED_PROXIES", "proxy.internal"}}, kBadProxies},
      {"with a port", {{"QORA_TRUSTED_PROXIES", "10.0.0.1:443"}}, kBadProxies},
      {"metrics rule first",
       {{"QORA_LOGIN_THROTTLE", "yes"}, {"QORA_METRICS_ADDR", "nowhere"}},
       "QORA_METRICS_ADDR must be host:port"},
  });

  FakeEnvironment tuned = validProduction();
  tuned.set("QORA_LOGIN_THROTTLE", "on");
  tuned.set("QORA_LOGIN_THROTTLE_PAIR", "3/120");
  tuned.set("QORA_TRUSTED_PROXIES", "10.0.0.0/8");
  const Result<Config> loaded = Load(tuned.lookup());
  ASSERT_TRUE(loaded.ok());
  const config::LoginThrottle& throttle = loaded->LoginThrottle;
  EXPECT_TRUE(throttle.on);
  EXPECT_EQ(throttle.perPair.count, 3U);
  EXPECT_EQ(throttle.perPair.window, seconds(120));
  EXPECT_EQ(throttle.perAddress.count, 25U);  // the default stays
  ASSERT_EQ(throttle.trustedProxies.size(), 1U);
  EXPECT_TRUE(throttle.trustedProxies[0].contains(asio::ip::make_address("10.200.0.7")));
  EXPECT_FALSE(Load(validProduction().lookup())->LoginThrottle.on);
}

}  // namespace
}  // namespace qora::config
