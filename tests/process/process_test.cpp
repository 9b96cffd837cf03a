// The built binary as an operator runs it: exit statuses, log lines, signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "process/api_binary.hpp"
#include "support/backing_services.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::ChildProcess;
using support::RawClient;
using ::testing::HasSubstr;
using ::testing::Not;

using support::baseEnvironment;
using support::Environment;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A TCP server that accepts and then never says a word: a database that hangs.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "no loopback port to listen on";
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Process, InvalidConfigurationExits1WithTheFirstRule) {
  const struct {
    Environment overrides;
    std::string message;
  } cases[] = {
      {{{"QORA_DATABASE_URL", "mysql://u:p@h/db"}, {"QORA_PUBLIC_URL", "ftp://x"}},
       "QORA_DATABASE_URL must be a PostgreSQL URL"},
      {{{"QORA_DATABASE_URL", "postgres://h/db"}},
       "QORA_DATABASE_URL must include PostgreSQL host, user and database"},
      {{{"QORA_PUBLIC_URL", "HTTP://x"}}, "QORA_PUBLIC_URL must use http or https"},
      {{{"QORA_ENV", " production "}, {"QORA_PUBLIC_URL", "http://x"}},
       "QORA_PUBLIC_URL must use https in production"},
      {{{"QORA_ENV", "production"},
        {"QORA_PUBLIC_URL", "https://x"},
        {"QORA_REDIS_PASSWORD", "  "}},
       "QORA_REDIS_PASSWORD is required in production"},
      {{{"QORA_DRAIN_SECONDS", "301"}},
       "QORA_DRAIN_SECONDS must be a whole number of seconds from 0 to 300"},
      {{{"QORA_METRICS_ADDR", "9464"}}, "QORA_METRICS_ADDR must be host:port"},
      {{{"QORA_HTTP_ADDR", "127.0.0.1:9464"}, {"QORA_METRICS_ADDR", "127.0.0.1:9464"}},
       "QORA_METRICS_ADDR must differ from QORA_HTTP_ADDR"},
  };
  for (const auto& c : cases) {
    Environment environment = baseEnvironment(support::freePort());
    for (const auto& [name, value] : c.overrides) {
      environment[name] = value;
    }
    ChildProcess process(QORA_API_BINARY, environment);
    ASSERT_EQ(process.waitExit(5s), 1) << c.message;
    const auto logged = lines(process.output());
    ASSERT_EQ(logged.size(), 1u) << process.output();
    EXPECT_THAT(logged[0],
                ::testing::MatchesRegex(
                    R"(\{"time":"[^"]+","level":"ERROR","msg":"load configuration","error":")" +
                    c.message + R"("\})"));
    EXPECT_EQ(process.errors(), "");
  }
}

TEST(Process, RefusedDatabaseUrlExits1WithoutShowingThePassword) {
  for (const std::string url : {"POSTGRES://qora:secret@localhost/qora",
                                "postgres://qora:secret@localhost/qora?sslmode=sometimes",
                                "postgres://qora:s%65cret@localhost/qora?no_such_option=1",
                                "postgres://qora:secret@localhost/qora?pool_max_conns=lots"}) {
    Environment environment = baseEnvironment(support::freePort());
    environment["QORA_DATABASE_URL"] = url;
    ChildProcess process(QORA_API_BINARY, environment);
    ASSERT_EQ(process.waitExit(5s), 1) << url;
    const std::string output = process.output();
    EXPECT_THAT(
        output,
        HasSubstr(
            R"("level":"ERROR","msg":"configure dependencies","error":"configure database pool: )"))
        << url;
    EXPECT_THAT(output + process.errors(), Not(HasSubstr("secret"))) << output;
    EXPECT_THAT(output, Not(HasSubstr("QORA API listening")));
  }
}

TEST(Process, StopsWithStatus0OnSigtermAndSigint) {
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    const int port = support::freePort();
    ChildProcess process(QORA_API_BINARY, baseEnvironment(port));
    ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s));
    std::optional<support::ParsedResponse> live;
    for (int attempt = 0; attempt < 50 && !live; ++attempt) {
      try {
        RawClient client(static_cast<std::uint16_t>(port));
        live = client.roundTrip(support::get("/healthz"));
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    process.signal(signalNumber);
    EXPECT_EQ(process.waitExit(5s), 0);
    const auto logged = lines(process.output());
    ASSERT_EQ(logged.size(), 1u) << process.output();
    EXPECT_THAT(logged[0],
                HasSubstr(R"("level":"INFO","msg":"QORA API listening","address":"127.0.0.1:)" +
                          std::to_string(port) + R"(","environment":"development"})"));
  }
}

TEST(Process, ArgumentsAskForTheVersionOrTheUsageAndNothingElseStartsTheServer) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    bool usageOnStdout;
  } cases[] = {
      {{"--version"}, 0, false}, {{"--help"}, 0, true},    {{"-h"}, 2, false},
      {{"version"}, 2, false},   {{"--port=1"}, 2, false}, {{"--help", "x"}, 2, false},
  };
  for (const auto& c : cases) {
    ChildProcess process(QORA_API_BINARY, baseEnvironment(support::freePort()), c.arguments);
    EXPECT_EQ(process.waitExit(5s), c.status) << c.arguments[0];
    if (c.arguments[0] == "--version") {
      EXPECT_EQ(process.output(), "qora-api " QORA_VERSION "\n");
      continue;
    }
    const std::string usage = c.usageOnStdout ? process.output() : process.errors();
    EXPECT_THAT(usage, HasSubstr("usage: qora-api")) << c.arguments[0];
    for (const char* setting :
         {"QORA_ENV", "QORA_HTTP_ADDR", "QORA_PUBLIC_URL", "QORA_DATABASE_URL", "QORA_REDIS_ADDR",
          "QORA_REDIS_PASSWORD", "QORA_CORS_ORIGINS", "QORA_REDIS_SENTINELS",
          "QORA_REDIS_MASTER_NAME", "QORA_REDIS_SENTINEL_PASSWORD", "QORA_METRICS_ADDR",
          "QORA_DRAIN_SECONDS", "QORA_ACCESS_LOG", "QORA_REDIS_PASSWORD_FILE",
          "QORA_LOGIN_THROTTLE", "QORA_LOGIN_THROTTLE_ADDRESS", "QORA_LOGIN_THROTTLE_PAIR",
          "QORA_LOGIN_THROTTLE_ACCOUNT", "QORA_TRUSTED_PROXIES"}) {
      EXPECT_THAT(usage, HasSubstr(setting)) << c.arguments[0];
    }
    EXPECT_THAT(process.output() + process.errors(), Not(HasSubstr("listening")));
  }
}

// One version, the CMake project's: printed, in the build-info series and in the contract.
TEST(Process, OneVersionInTheBinaryItsMetricsAndTheContract) {
  std::ifstream contract(QORA_OPENAPI_FILE);
  std::string line;
  std::string contractVersion;
  bool inInfo = false;
  while (std::getline(contract, line)) {
    if (!line.starts_with(" ")) {
      inInfo = line == "info:";
    } else if (inInfo && line.starts_with("  version: ")) {
      contractVersion = line.substr(std::string_view("  version: ").size());
    }
  }
  EXPECT_EQ(contractVersion, QORA_VERSION);

  ChildProcess printed(QORA_API_BINARY, baseEnvironment(support::freePort()), {"--version"});
  EXPECT_EQ(printed.waitExit(5s), 0);
  EXPECT_EQ(printed.output(), "qora-api " QORA_VERSION "\n");

  const int metricsPort = support::freePort();
  Environment environment = baseEnvironment(support::freePort());
  environment["QORA_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  ChildProcess serving(QORA_API_BINARY, environment);
  ASSERT_TRUE(serving.waitForOutput("QORA API listening", 5s));
  ASSERT_TRUE(support::answers(static_cast<std::uint16_t>(metricsPort)));
  RawClient client(static_cast<std::uint16_t>(metricsPort));
  const auto scrape = client.roundTrip(support::get("/metrics"));
  ASSERT_TRUE(scrape);
  EXPECT_THAT(scrape->body, HasSubstr("\nqora_build_info{version=\"" QORA_VERSION "\"} 1\n"));
  serving.signal(SIGTERM);
  EXPECT_EQ(serving.waitExit(5s), 0);
}

TEST(Process, AnEnvironmentThatIsNeitherOfTheTwoIsServedAsDevelopmentWithAWarning) {
  const int port = support::freePort();
  Environment environment = baseEnvironment(port);
  environment["QORA_ENV"] = "prod";
  ChildProcess process(QORA_API_BINARY, environment);
  ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s));
  const auto logged = lines(process.output());
  ASSERT_GE(logged.size(), 2u) << process.output();
  EXPECT_THAT(logged[0], HasSubstr(R"("level":"WARN","msg":"QORA_ENV is neither development )"
                                   R"(nor production","environment":"prod"})"));
  EXPECT_THAT(logged[1], HasSubstr(R"("environment":"prod"})"));
  process.signal(SIGTERM);
  EXPECT_EQ(process.waitExit(5s), 0);
}

TEST(Process, PortInUseLogsServeErrorAndExits1) {
  const int port = support::freePort();
  ChildProcess first(QORA_API_BINARY, baseEnvironment(port));
  ASSERT_TRUE(first.waitForOutput("QORA API listening", 5s));
  std::this_thread::sleep_for(200ms);
  ChildProcess second(QORA_API_BINARY, baseEnvironment(port));
  EXPECT_EQ(second.waitExit(5s), 1);
  const auto logged = lines(second.output());
  ASSERT_EQ(logged.size(), 2u) << second.output();
  EXPECT_THAT(logged[0], HasSubstr(R"("msg":"QORA API listening")"));
  EXPECT_THAT(logged[1],
              HasSubstr(R"("level":"ERROR","msg":"serve HTTP","error":"listen tcp 127.0.0.1:)" +
                        std::to_string(port) + R"(: bind: address already in use"})"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(5s), 0);
}

// The metrics listener starts first: when its port is taken, the API never listens.
TEST(Process, MetricsPortInUseLogsServeMetricsAndExits1) {
  const int metricsPort = support::freePort();
  Environment environment = baseEnvironment(support::freePort());
  environment["QORA_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  ChildProcess first(QORA_API_BINARY, environment);
  ASSERT_TRUE(first.waitForOutput("QORA API listening", 5s));
  std::this_thread::sleep_for(200ms);

  const int secondPort = support::freePort();
  environment["QORA_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(secondPort);
  ChildProcess second(QORA_API_BINARY, environment);
  EXPECT_EQ(second.waitExit(5s), 1);
  const auto logged = lines(second.output());
  ASSERT_EQ(logged.size(), 2u) << second.output();
  EXPECT_THAT(logged[0], HasSubstr(R"("msg":"metrics listening","address":"127.0.0.1:)"));
  EXPECT_THAT(logged[1],
              HasSubstr(R"("level":"ERROR","msg":"serve metrics","error":"listen tcp 127.0.0.1:)" +
                        std::to_string(metricsPort) + R"(: bind: address already in use"})"));
  EXPECT_FALSE(support::answers(static_cast<std::uint16_t>(secondPort)));

  // The graceful shutdown closes the metrics listener with the API's.
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(5s), 0);
  EXPECT_FALSE(support::answers(static_cast<std::uint16_t>(metricsPort)));
}

TEST(Process, OutOfRangePortLogsServeErrorAndExits1) {
  Environment environment = baseEnvironment(0);
  environment["QORA_HTTP_ADDR"] = "127.0.0.1:99999";
  ChildProcess process(QORA_API_BINARY, environment);
  EXPECT_EQ(process.waitExit(5s), 1);
  const auto logged = lines(process.output());
  ASSERT_EQ(logged.size(), 2u) << process.output();
  EXPECT_THAT(logged[0], HasSubstr(R"("msg":"QORA API listening","address":"127.0.0.1:99999")"));
  EXPECT_THAT(logged[1], HasSubstr(R"("level":"ERROR","msg":"serve HTTP","error":)"
                                   R"("listen tcp 127.0.0.1:99999: invalid port 99999"})"));
}

TEST(Process, RunningRequestFinishesThroughShutdownAndASecondSignal) {
  const SilentServer database;
  const int port = support::freePort();
  Environment environment = baseEnvironment(port);
  environment["QORA_DATABASE_URL"] =
      "postgres://qora:pw@127.0.0.1:" + std::to_string(database.port()) + "/qora?sslmode=disable";
  ChildProcess process(QORA_API_BINARY, environment);
  ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s));
  std::this_thread::sleep_for(200ms);

  RawClient client(static_cast<std::uint16_t>(port));
  client.send(support::get("/readyz"));  // waits 2 s for the silent database
  std::this_thread::sleep_for(300ms);
  process.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  process.signal(SIGTERM);
  EXPECT_TRUE(process.running());

  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_EQ(process.waitExit(5s), 0);
  EXPECT_THAT(process.output(),
              HasSubstr(R"("level":"WARN","msg":"readiness check failed","error":"database: )"));
  EXPECT_THAT(process.output(), Not(HasSubstr("graceful shutdown")));
}

TEST(Process, ShutdownWindowEndsWithGracefulShutdownErrorAndStatus0) {
  const int port = support::freePort();
  ChildProcess process(QORA_API_BINARY, baseEnvironment(port));
  ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s));
  std::this_thread::sleep_for(200ms);
  RawClient client(static_cast<std::uint16_t>(port), 20s);
  // A body that never finishes keeps the request running past the 10 s window.
  client.send("POST /v1/products HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nx");
  std::this_thread::sleep_for(200ms);
  const auto signalled = std::chrono::steady_clock::now();
  process.signal(SIGTERM);
  ASSERT_EQ(process.waitExit(15s), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12s);
  EXPECT_THAT(
      process.output(),
      HasSubstr(
          R"("level":"ERROR","msg":"graceful shutdown","error":"context deadline exceeded"})"));
}

TEST(Process, ReadinessNamesTheFailingService) {
  const std::string databaseURL = support::testEnv("QORA_TEST_DATABASE_URL");
  const std::string redisAddr = support::testEnv("QORA_TEST_REDIS_ADDR");
  const std::string redisPassword = support::testEnv("QORA_TEST_REDIS_PASSWORD");
  const struct {
    std::string name;
    Environment overrides;
    int status;
    std::string logged;
  } cases[] = {
      {"both up",
       {{"QORA_DATABASE_URL", databaseURL},
        {"QORA_REDIS_ADDR", redisAddr},
        {"QORA_REDIS_PASSWORD", redisPassword}},
       200,
       ""},
      {"database down",
       {{"QORA_REDIS_ADDR", redisAddr}, {"QORA_REDIS_PASSWORD", redisPassword}},
       503,
       R"("error":"database: )"},
      {"wrong redis password",
       {{"QORA_DATABASE_URL", databaseURL},
        {"QORA_REDIS_ADDR", redisAddr},
        {"QORA_REDIS_PASSWORD", "wrong-password"}},
       503,
       R"("error":"redis: WRONGPASS)"},
  };
  for (const auto& c : cases) {
    const int port = support::freePort();
    Environment environment = baseEnvironment(port);
    for (const auto& [name, value] : c.overrides) {
      environment[name] = value;
    }
    ChildProcess process(QORA_API_BINARY, environment);
    ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s)) << c.name;
    std::this_thread::sleep_for(200ms);
    RawClient client(static_cast<std::uint16_t>(port));
    const auto live = client.roundTrip(support::get("/healthz"));
    ASSERT_TRUE(live) << c.name;
    EXPECT_EQ(live->status, 200) << c.name;
    const auto ready = client.roundTrip(support::get("/readyz"));
    ASSERT_TRUE(ready) << c.name;
    EXPECT_EQ(ready->status, c.status) << c.name;
    process.signal(SIGTERM);
    EXPECT_EQ(process.waitExit(5s), 0) << c.name;
    if (c.logged.empty()) {
      EXPECT_THAT(process.output(), Not(HasSubstr("readiness check failed"))) << c.name;
    } else {
      EXPECT_THAT(process.output(), HasSubstr(c.logged)) << c.name << process.output();
    }
    EXPECT_THAT(process.output(), Not(HasSubstr("wrong-password")));
  }
}

}  // namespace
}  // namespace qora
