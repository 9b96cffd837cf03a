/*
 * Turns the pool parameters of a connection URL into checked settings and divides the connections
 * among the loops. `isPoolParam` tells which names belong here, and `parsePoolSettings` starts
 * from the defaults, overwrites them parameter by parameter and checks the counts at the end.
 * `shardLimits` then works out one loop's share of the result.
 */
#include "platform/pg/pool_settings.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/pg/duration.hpp"

namespace qora::pg {

namespace {

// A name added here needs a place both in `isPoolParam` and in `parsePoolSettings`; with only the
// first, its value would be read as a duration and then ignored.
constexpr std::string_view kMaxConns = "pool_max_conns";
constexpr std::string_view kMinConns = "pool_min_conns";
constexpr std::string_view kMaxConnLifetime = "pool_max_conn_lifetime";
constexpr std::string_view kMaxConnIdleTime = "pool_max_conn_idle_time";
constexpr std::string_view kHealthCheckPeriod = "pool_health_check_period";
constexpr std::string_view kMaxConnLifetimeJitter = "pool_max_conn_lifetime_jitter";
constexpr std::string_view kStatementCache = "pool_statement_cache";
constexpr std::string_view kPipelineDepth = "pool_pipeline_depth";

Error invalidValue(std::string_view name, std::string_view value, std::string_view why) {
  return Error::New("invalid " + std::string(name) + " \"" + std::string(value) +
                    "\": " + std::string(why));
}

// The whole value must be a number that fits an int: "12x" stops early and is refused, as are "+5"
// and " 5". "-1" passes here and is left to the bounds checks of `parsePoolSettings`.
Result<int> parseCount(std::string_view name, std::string_view value) {
  int count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return invalidValue(name, value, "not an integer");
  }
  return count;
}

// `parseDuration` allows a sign, so "-5s" has to be refused here; "0" passes.
Result<std::chrono::nanoseconds> parseNonNegativeDuration(std::string_view name,
                                                          std::string_view value) {
  const auto duration = parseDuration(value);
  if (!duration) {
    return invalidValue(name, value, "not a duration");
  }
  if (duration->count() < 0) {
    return invalidValue(name, value, "negative");
  }
  return *duration;
}

}  // namespace

int defaultMaxConns(unsigned cpuCount) {
  // Each loop may borrow any connection of the process, so the total is what counts.
  constexpr int kPerLoop = 4;
  constexpr int kAtLeast = 8;
  constexpr int kAtMost = 30;
  // 1 CPU gives 4, raised to 8; 4 CPUs give 16; 8 give 32, cut to 30. Capping the count first
  // keeps the cast and the product within int.
  return std::clamp(kPerLoop * static_cast<int>(std::min(cpuCount, 1000U)), kAtLeast, kAtMost);
}

bool isPoolParam(std::string_view name) {
  return name == kMaxConns || name == kMinConns || name == kMaxConnLifetime ||
         name == kMaxConnIdleTime || name == kHealthCheckPeriod || name == kMaxConnLifetimeJitter ||
         name == kStatementCache || name == kPipelineDepth;
}

// Parameters are applied in the order given, so the last of a repeated name wins. The first value
// that cannot be parsed ends the work with its error.
Result<PoolSettings> parsePoolSettings(const QueryParams& params, unsigned cpuCount) {
  PoolSettings settings;
  settings.maxConns = defaultMaxConns(cpuCount);
  for (const auto& [name, value] : params) {
    if (name == kMaxConns || name == kMinConns || name == kPipelineDepth) {
      const auto count = parseCount(name, value);
      if (!count) {
        return count.error();
      }
      (name == kMaxConns   ? settings.maxConns
       : name == kMinConns ? settings.minConns
                           : settings.pipelineDepth) = *count;
      continue;
    }
    if (name == kStatementCache) {
      if (value != "on" && value != "off") {
        return invalidValue(name, value, "must be on or off");
      }
      settings.statementCache = value == "on";
      continue;
    }
    const auto duration = parseNonNegativeDuration(name, value);
    if (!duration) {
      return duration.error();
    }
    if (name == kMaxConnLifetime) {
      settings.maxConnLifetime = *duration;
    } else if (name == kMaxConnIdleTime) {
      settings.maxConnIdleTime = *duration;
    } else if (name == kHealthCheckPeriod) {
      // Zero is refused for this period alone; the other durations accept it.
      if (duration->count() == 0) {
        return invalidValue(name, value, "must be positive");
      }
      settings.healthCheckPeriod = *duration;
    } else if (name == kMaxConnLifetimeJitter) {
      settings.maxConnLifetimeJitter = *duration;
    }
  }
  // The bounds wait until all parameters are read, because the minimum may come before the maximum
  // it is compared with. The default maximum counts too: a minimum of 31 with no maximum given is
  // refused, since the default is at most 30.
  if (settings.maxConns < 1) {
    return Error::New(std::string(kMaxConns) + " must be at least 1");
  }
  if (settings.pipelineDepth < 1) {
    return Error::New(std::string(kPipelineDepth) + " must be at least 1");
  }
  if (settings.minConns < 0) {
    return Error::New(std::string(kMinConns) + " must not be negative");
  }
  if (settings.minConns > settings.maxConns) {
    return Error::New(std::string(kMinConns) + " must not exceed " + std::string(kMaxConns));
  }
  return settings;
}

// The first shards take the remainder: 10 connections over 4 shards give 3, 3, 2 and 2. `shards`
// must not be zero.
ShardLimits shardLimits(const PoolSettings& settings, unsigned shard, unsigned shards) {
  const auto share = [&](int total) {
    const int n = static_cast<int>(shards);
    return total / n + (static_cast<int>(shard) < total % n ? 1 : 0);
  };
  // Each shard may open at least one connection, so a maximum of 2 over 4 shards becomes 1 each, 4
  // in total. The minimum is not raised and may be 0; as it does not exceed the maximum overall,
  // it does not in any share either.
  return ShardLimits{std::max(1, share(settings.maxConns)), share(settings.minConns)};
}

}  // namespace qora::pg
