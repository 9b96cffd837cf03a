#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"

namespace qora::httpapi {

// Every request through the chain, by method, route and status. Default-made: nothing.
class RequestMetrics {
 public:
  RequestMetrics() = default;
  // `routes`: the path of every route, in the order the router knows them.
  static RequestMetrics define(metrics::Registry& registry, std::vector<std::string> routes);

  metrics::Gauge inFlight;

  // The route label of a request's raw path: the index of its route, or the last one.
  std::size_t routeOf(std::string_view rawPath) const;
  void record(std::string_view method, std::size_t route, int status,
              std::chrono::nanoseconds took) const;

 private:
  metrics::Family<metrics::Counter> requests_;     // method, route, code
  metrics::Family<metrics::Histogram> durations_;  // method, route
  std::vector<std::string> routes_;
  std::array<std::uint8_t, 600> codeIndex_{};  // by status; the last code label otherwise
};

// Password hashing on the worker threads. Default-made: nothing.
struct PasswordHashMetrics {
  metrics::Gauge queueLength;
  metrics::Histogram hashTime;
  metrics::Histogram waitTime;
};

// Logins and registrations refused by the throttle, by rule: address, account, pair.
// Default-made: nothing.
struct ThrottleMetrics {
  static ThrottleMetrics define(metrics::Registry& registry);

  std::array<metrics::Counter, 3> refusals;
};

// What the account routes record. Default-made: nothing.
struct AccountMetrics {
  static AccountMetrics define(metrics::Registry& registry);

  // success, wrong_credentials, invalid_request, unavailable
  std::array<metrics::Counter, 4> logins;
  // created, taken, invalid_request, unavailable
  std::array<metrics::Counter, 4> registrations;
  metrics::Counter sessionsCreated;
  metrics::Counter logouts;
  PasswordHashMetrics hashing;
};

}  // namespace qora::httpapi
