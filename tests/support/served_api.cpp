#include "support/served_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/backing_services.hpp"

namespace qora::support {

using namespace std::chrono_literals;

TimedAnswer timedGet(std::uint16_t port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  TimedAnswer answer;
  try {
    RawClient client(port, 10s);
    const std::optional<ParsedResponse> response = client.roundTrip(get(path));
    answer.status = response ? response->status : 0;
  } catch (const std::exception&) {
    answer.status = 0;  // not even connected
  }
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return answer;
}

const char* apiBinary() {
  return QORA_API_BINARY;
}

Environment servedEnvironment(std::uint16_t port, const Environment& overrides) {
  Environment environment{
      {"QORA_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"QORA_DATABASE_URL", testEnv("QORA_TEST_DATABASE_URL")},
      {"QORA_REDIS_ADDR", testEnv("QORA_TEST_REDIS_ADDR")},
      {"QORA_REDIS_PASSWORD", testEnv("QORA_TEST_REDIS_PASSWORD")},
      {"TZ", "UTC"},
  };
  for (const auto& [name, value] : overrides) {
    environment[name] = value;
  }
  return environment;
}

void waitUntilServing(const ChildProcess& process, std::uint16_t port) {
  if (!process.waitForOutput("QORA API listening", 10s)) {
    throw std::runtime_error("qora-api did not start: " + process.output());
  }
  // Listening is logged just before the listener opens.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (timedGet(port, "/healthz").status != 200) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("qora-api does not answer /healthz: " + process.output());
    }
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

std::vector<std::string> launchArguments(const std::vector<std::string>& launcher) {
  if (launcher.empty()) {
    return {};
  }
  std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
  arguments.emplace_back(apiBinary());
  return arguments;
}

}  // namespace

ServedApi::ServedApi(const Environment& overrides, const std::vector<std::string>& launcher)
    : port_(static_cast<std::uint16_t>(freePort())),
      process_(launcher.empty() ? apiBinary() : launcher.front(),
               servedEnvironment(port_, overrides), launchArguments(launcher)) {
  waitUntilServing(process_, port_);
}

long ServedApi::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
  std::string field;
  while (status >> field) {
    if (field == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  ADD_FAILURE() << "no VmRSS for process " << process_.pid();
  return 0;
}

ParsedResponse ServedApi::send(const std::string& request) const {
  RawClient client(port_, 30s);
  auto response = client.roundTrip(request);
  EXPECT_TRUE(response) << request;
  return response.value_or(ParsedResponse{});
}

}  // namespace qora::support
