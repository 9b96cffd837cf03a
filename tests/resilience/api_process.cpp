/*
 * Runs the server binary as a child process for a test, polls it until it serves HTTP and sends it
 * single requests, reporting trouble as non-fatal test failures.
 */
#include "resilience/api_process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/backing_services.hpp"

namespace qora::testing {

using namespace std::chrono_literals;

// port_ is declared before process_, so it is already chosen when environment() puts it into the
// child's listen address.
ApiProcess::ApiProcess(const Environment& overrides)
    : port_(static_cast<std::uint16_t>(freePort())),
      process_(QORA_API_BINARY, environment(port_, overrides)) {
  EXPECT_TRUE(process_.waitForOutput("QORA API listening", 10s)) << process_.output();
  // With 100 tries and a 50 ms pause after each, at least 5 s pass before this gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      RawClient client(port_);
      const auto live = client.roundTrip(get("/healthz"));
      if (live && live->status == 200) {
        return;
      }
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "qora-api never answered /healthz: " << process_.output();
}

Environment ApiProcess::environment(std::uint16_t port, const Environment& overrides) {
  Environment environment{
      {"QORA_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"QORA_DATABASE_URL", testEnv("QORA_TEST_DATABASE_URL")},
      {"QORA_REDIS_ADDR", testEnv("QORA_TEST_REDIS_ADDR")},
      {"QORA_REDIS_PASSWORD", testEnv("QORA_TEST_REDIS_PASSWORD")},
      {"TZ", "UTC"},
  };
  // An override replaces the default of the same name or adds a variable; it cannot remove one.
  for (const auto& [name, value] : overrides) {
    environment[name] = value;
  }
  return environment;
}

ParsedResponse ApiProcess::send(const std::string& request) const {
  RawClient client(port_, 30s);
  auto response = client.roundTrip(request);
  EXPECT_TRUE(response) << request;
  // A missing answer yields a default-constructed response, so the caller's own checks still run.
  return response.value_or(ParsedResponse{});
}

}  // namespace qora::testing
