#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "platform/pg/url_text.hpp"

namespace qora::pg {

// How many connections the pool keeps and for how long. Counts are totals for the process.
struct PoolSettings {
  int maxConns = 8;
  int minConns = 0;
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
  std::chrono::nanoseconds maxConnLifetimeJitter{0};
  // Named statements prepared once per connection. Off for a pooler in transaction mode, which
  // hands each transaction to any server connection: every statement then goes unnamed, still
  // in one round trip.
  bool statementCache = true;
  // Callers whose quick statements may be on one connection at once when no connection is free;
  // 1 sends nobody's statements behind another caller's.
  int pipelineDepth = 4;
};

// True for the URL query parameters that configure the pool rather than a connection.
bool isPoolParam(std::string_view name);

// The process's connections when the URL sets none: four per loop, at least 8 and at most 30.
// Four per loop keep a loop's requests moving at a few milliseconds of round trip; 30 let
// three instances share a server's default max_connections (100, three of them reserved for
// superusers) with room for an operator's session. More instances go through a pooler.
int defaultMaxConns(unsigned cpuCount);

// Settings from the pool parameters of a URL, the rest at their defaults (defaultMaxConns()).
Result<PoolSettings> parsePoolSettings(const QueryParams& params, unsigned cpuCount);

// The share of the process's limits that one loop's pool gets: the totals split as evenly as
// possible, with at least one connection allowed on every loop.
struct ShardLimits {
  int maxConns;
  int minConns;
};
ShardLimits shardLimits(const PoolSettings& settings, unsigned shard, unsigned shards);

}  // namespace qora::pg
