#pragma once

#include <array>
#include <string_view>

#include "metrics/registry.hpp"

namespace qora::redis {

// What the Redis client records. Default-made: nothing.
struct ClientMetrics {
  static ClientMetrics define(metrics::Registry& registry);

  enum class Outcome : std::uint8_t { kOk, kNil, kError };
  // Counts one command, by its first word, as it finally ended (after any retries).
  void countCommand(std::string_view command, Outcome outcome) const;

  metrics::Family<metrics::Counter> commands;  // command, result
  // Connections opened in place of ones that failed or whose server stopped being the master.
  metrics::Counter reconnects;
};

}  // namespace qora::redis
