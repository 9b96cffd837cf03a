#include "platform/pg/database_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace qora::pg {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kCpus = 2;

std::map<std::string, std::string> paramsOf(const DatabaseSettings& settings) {
  return {settings.connect.params.begin(), settings.connect.params.end()};
}

TEST(ParseDatabaseURL, DefaultsWithoutPoolParameters) {
  const auto settings =
      parseDatabaseURL("postgres://qora:pw@db.internal:5433/qora?sslmode=disable", kCpus);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->pool.maxConns, 8);
  EXPECT_EQ(settings->pool.minConns, 0);
  EXPECT_EQ(settings->pool.maxConnLifetime, 1h);
  EXPECT_EQ(settings->pool.maxConnIdleTime, 30min);
  EXPECT_EQ(settings->pool.healthCheckPeriod, 1min);
  EXPECT_EQ(settings->pool.maxConnLifetimeJitter, 0ns);
  EXPECT_TRUE(settings->pool.statementCache);
  EXPECT_EQ(settings->pool.pipelineDepth, 4);
  EXPECT_EQ(settings->connect.connectTimeout, 0s);

  const std::map<std::string, std::string> expected = {
      {"user", "qora"}, {"password", "pw"}, {"dbname", "qora"}, {"sslmode", "disable"}};
  EXPECT_EQ(paramsOf(*settings), expected);
  ASSERT_EQ(settings->connect.hosts.size(), 1u);
  EXPECT_EQ(settings->connect.hosts[0].host, "db.internal");
  EXPECT_EQ(settings->connect.hosts[0].port, "5433");
  EXPECT_TRUE(settings->connect.hosts[0].needsLookup());

  // Four per loop, between 8 and 30.
  for (const auto& [cpus, expectedMax] :
       std::vector<std::pair<unsigned, int>>{{1, 8}, {3, 12}, {7, 28}, {8, 30}, {64, 30}}) {
    const auto sized = parseDatabaseURL("postgres://qora@db/qora", cpus);
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->pool.maxConns, expectedMax) << cpus << " cpus";
  }
}

TEST(ParseDatabaseURL, ReadsAndRemovesEveryPoolParameter) {
  const auto settings = parseDatabaseURL(
      "postgresql://qora@db/qora?pool_max_conns=10&sslmode=require&pool_min_conns=2"
      "&pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=500ms"
      "&pool_health_check_period=10s&pool_max_conn_lifetime_jitter=1.5s"
      "&application_name=api&connect_timeout=1&pool_statement_cache=off&pool_pipeline_depth=1",
      kCpus);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->pool.maxConns, 10);
  EXPECT_EQ(settings->pool.minConns, 2);
  EXPECT_EQ(settings->pool.maxConnLifetime, 90min);
  EXPECT_EQ(settings->pool.maxConnIdleTime, 500ms);
  EXPECT_EQ(settings->pool.healthCheckPeriod, 10s);
  EXPECT_EQ(settings->pool.maxConnLifetimeJitter, 1500ms);
  EXPECT_FALSE(settings->pool.statementCache);
  EXPECT_EQ(settings->pool.pipelineDepth, 1);
  // libpq's own rule: a bound under two seconds becomes two.
  EXPECT_EQ(settings->connect.connectTimeout, 2s);
  // What libpq sees: only its own parameters, in the order given.
  const std::map<std::string, std::string> expected = {{"user", "qora"},
                                                       {"dbname", "qora"},
                                                       {"sslmode", "require"},
                                                       {"application_name", "api"},
                                                       {"connect_timeout", "1"}};
  EXPECT_EQ(paramsOf(*settings), expected);
}

TEST(ParseDatabaseURL, PercentEncodedPoolValues) {
  const auto settings =
      parseDatabaseURL("postgres://db/qora?pool%5Fmax%5Fconn%5Fidle%5Ftime=250%C2%B5s", kCpus);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->pool.maxConnIdleTime, 250us);
}

TEST(ParseDatabaseURL, HostListsSocketsAndAddresses) {
  const auto lists = parseDatabaseURL("postgres://u@a.example:5432,b.example:5433,[::1]/db", kCpus);
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->connect.hosts.size(), 3u);
  EXPECT_EQ(lists->connect.hosts[1].host, "b.example");
  EXPECT_EQ(lists->connect.hosts[1].port, "5433");
  EXPECT_EQ(lists->connect.hosts[2].host, "::1");
  EXPECT_EQ(lists->connect.hosts[2].port, "");

  const auto socket = parseDatabaseURL("postgres://u@%2Fvar%2Frun%2Fpostgresql/db", kCpus);
  ASSERT_TRUE(socket) << socket.error().message();
  ASSERT_EQ(socket->connect.hosts.size(), 1u);
  EXPECT_EQ(socket->connect.hosts[0].host, "/var/run/postgresql");
  EXPECT_FALSE(socket->connect.hosts[0].needsLookup());

  const auto given = parseDatabaseURL("postgres://u@db.example/db?hostaddr=10.1.2.3", kCpus);
  ASSERT_TRUE(given) << given.error().message();
  ASSERT_EQ(given->connect.hosts.size(), 1u);
  EXPECT_EQ(given->connect.hosts[0].hostaddr, "10.1.2.3");
  EXPECT_FALSE(given->connect.hosts[0].needsLookup());
}

TEST(ParseDatabaseURL, RejectsBadValuesWithoutShowingThePassword) {
  const std::string base = "postgres://qora:hunter2@db/qora?";
  const struct {
    std::string query;
    std::string message;
  } cases[] = {
      {"pool_max_conns=abc", "invalid pool_max_conns \"abc\": not an integer"},
      {"pool_max_conns=4x", "invalid pool_max_conns \"4x\": not an integer"},
      {"pool_max_conns=0", "pool_max_conns must be at least 1"},
      {"pool_min_conns=-1", "pool_min_conns must not be negative"},
      {"pool_min_conns=5&pool_max_conns=4", "pool_min_conns must not exceed pool_max_conns"},
      {"pool_max_conn_lifetime=-1s", "invalid pool_max_conn_lifetime \"-1s\": negative"},
      {"pool_max_conn_idle_time=10", "invalid pool_max_conn_idle_time \"10\": not a duration"},
      {"pool_health_check_period=0", "invalid pool_health_check_period \"0\": must be positive"},
      {"pool_max_conn_lifetime_jitter=soon",
       "invalid pool_max_conn_lifetime_jitter \"soon\": not a duration"},
      {"pool_max_conns=%zz", "invalid percent-encoding in the value of pool_max_conns"},
      {"pool_statement_cache=no", "invalid pool_statement_cache \"no\": must be on or off"},
      {"pool_pipeline_depth=0", "pool_pipeline_depth must be at least 1"},
      {"pool_pipeline_depth=two", "invalid pool_pipeline_depth \"two\": not an integer"},
      {"frobnicate=1", "invalid URI query parameter: \"frobnicate\""},
      {"sslmode=bogus", "invalid sslmode value: \"bogus\""},
      {"sslmode=Require", "invalid sslmode value: \"Require\""},
      {"gssencmode=maybe", "invalid gssencmode value: \"maybe\""},
      {"target_session_attrs=whatever", "invalid target_session_attrs value: \"whatever\""},
      {"channel_binding=sometimes", "invalid channel_binding value: \"sometimes\""},
      {"ssl_min_protocol_version=TLSv9", "invalid ssl_min_protocol_version value: \"TLSv9\""},
      {"ssl_max_protocol_version=SSLv3", "invalid ssl_max_protocol_version value: \"SSLv3\""},
      {"ssl_min_protocol_version=TLSv1.3&ssl_max_protocol_version=tlsv1.2",
       "invalid SSL protocol version range"},
      {"port=abc", "invalid port number: \"abc\""},
      {"port=70000", "invalid port number: \"70000\""},
      {"connect_timeout=ten",
       "invalid integer value \"ten\" for connection option \"connect_timeout\""},
      {"service=prod", "the service parameter is not supported: give host and port instead"},
      {"host=a,b&port=1,2,3", "could not match 3 port numbers to 2 hosts"},
      {"host=a,b&hostaddr=10.0.0.1", "could not match 2 host names to 1 hostaddr values"},
  };
  for (const auto& c : cases) {
    const auto settings = parseDatabaseURL(base + c.query, kCpus);
    ASSERT_FALSE(settings) << c.query;
    EXPECT_EQ(settings.error().message(), c.message) << c.query;
    EXPECT_THAT(settings.error().message(), ::testing::Not(::testing::HasSubstr("hunter2")));
  }
}

TEST(ParseDatabaseURL, AcceptsTheEnumeratedValuesLibpqKnows) {
  for (const std::string query :
       {"sslmode=verify-full", "gssencmode=disable", "target_session_attrs=prefer-standby",
        "channel_binding=require", "ssl_min_protocol_version=tlsv1.2&ssl_max_protocol_version=",
        "port=5432,,6543&host=a,b,c", "connect_timeout=-5"}) {
    const auto settings = parseDatabaseURL("postgres://u@db/qora?" + query, kCpus);
    EXPECT_TRUE(settings) << query << ": " << settings.error().message();
  }
}

TEST(ParseDatabaseURL, MasksThePasswordInEverySpelling) {
  const struct {
    std::string url;
    std::string message;
    std::vector<std::string> secrets;
  } cases[] = {
      // libpq takes no upper-case scheme and quotes the whole text back.
      {"POSTGRES://qora:secret@localhost/qora",
       "missing \"=\" after \"POSTGRES://qora:xxxxx@localhost/qora\" in connection info string",
       {"secret"}},
      {"POSTGRES://qora:p%40ss%2Fw0rd@localhost/qora",
       "missing \"=\" after \"POSTGRES://qora:xxxxx@localhost/qora\" in connection info string",
       {"p%40ss%2Fw0rd", "p@ss/w0rd"}},
      // The decoded spelling, quoted back in a value check; from the user information and
      // from a password parameter.
      {"postgres://qora:p%40ss@localhost/qora?sslmode=p%40ss",
       "invalid sslmode value: \"xxxxx\"",
       {"p@ss", "p%40ss"}},
      {"postgres://localhost/qora?password=s3%2Fcr3t&gssencmode=s3%2Fcr3t",
       "invalid gssencmode value: \"xxxxx\"",
       {"s3/cr3t"}},
  };
  for (const auto& c : cases) {
    const auto settings = parseDatabaseURL(c.url, kCpus);
    ASSERT_FALSE(settings) << c.url;
    EXPECT_EQ(settings.error().message(), c.message) << c.url;
    for (const std::string& secret : c.secrets) {
      EXPECT_THAT(settings.error().message(), ::testing::Not(::testing::HasSubstr(secret)))
          << c.url;
    }
  }
}

TEST(ParseDatabaseURL, MasksOnlyWhereTheUrlOrItsUserInformationIsQuoted) {
  const struct {
    std::string url;
    std::string message;
  } refused[] = {
      // Short and common-word passwords leave the rest of the message alone.
      {"postgres://qora:i@localhost/qora?sslmode=bogus", "invalid sslmode value: \"bogus\""},
      {"POSTGRES://qora:i@localhost/qora",
       "missing \"=\" after \"POSTGRES://qora:xxxxx@localhost/qora\" in connection info string"},
      {"POSTGRES://qora:server@localhost/qora?pool_max_conns=2&password=server",
       "invalid connection option \"POSTGRES://qora:xxxxx@localhost/qora?password\""},
      // A user name equal to the password stays visible; the password does not.
      {"POSTGRES://same:same@localhost/qora",
       "missing \"=\" after \"POSTGRES://same:xxxxx@localhost/qora\" in connection info string"},
      // Quoted alone, as percent-decoding reports it.
      {"postgres://qora:pa%zzss@localhost/qora", "invalid percent-encoded token: \"xxxxx\""},
  };
  for (const auto& c : refused) {
    const auto settings = parseDatabaseURL(c.url, kCpus);
    ASSERT_FALSE(settings) << c.url;
    EXPECT_EQ(settings.error().message(), c.message) << c.url;
  }

  // What a connection attempt reports never quotes the URL: it stays as the client wrote it.
  const struct {
    std::string url;
    std::string message;
    std::string shown;
  } connecting[] = {
      {"postgres://qora:server@localhost/qora",
       "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused Is the server "
       "running on that host and accepting TCP/IP connections?",
       "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused Is the server "
       "running on that host and accepting TCP/IP connections?"},
      {"postgres://same:same@localhost/qora",
       "FATAL: password authentication failed for user \"same\"",
       "FATAL: password authentication failed for user \"same\""},
      {"postgres://u:p%40ss@localhost/qora", "at u:p@ss@localhost, and u:p%40ss@localhost",
       "at u:xxxxx@localhost, and u:xxxxx@localhost"},
  };
  for (const auto& c : connecting) {
    const auto settings = parseDatabaseURL(c.url, kCpus);
    ASSERT_TRUE(settings) << c.url;
    EXPECT_EQ(settings->secrets.apply(c.message), c.shown) << c.url;
  }
}

TEST(ShardLimits, SplitsTotalsAcrossLoopsWithOneConnectionAtLeast) {
  const struct {
    int maxConns;
    int minConns;
    unsigned shards;
    std::vector<ShardLimits> expected;
  } cases[] = {
      {4, 0, 1, {{4, 0}}},
      {5, 3, 2, {{3, 2}, {2, 1}}},
      {1, 1, 2, {{1, 1}, {1, 0}}},
      {8, 0, 3, {{3, 0}, {3, 0}, {2, 0}}},
  };
  for (const auto& c : cases) {
    PoolSettings settings;
    settings.maxConns = c.maxConns;
    settings.minConns = c.minConns;
    for (unsigned shard = 0; shard < c.shards; ++shard) {
      const ShardLimits limits = shardLimits(settings, shard, c.shards);
      EXPECT_EQ(limits.maxConns, c.expected[shard].maxConns) << c.maxConns << " shard " << shard;
      EXPECT_EQ(limits.minConns, c.expected[shard].minConns) << c.minConns << " shard " << shard;
    }
  }
}

}  // namespace
}  // namespace qora::pg
