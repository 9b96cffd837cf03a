#pragma once

#include "metrics/registry.hpp"

namespace qora::pg {

// What the connection pools record. Default-made: nothing.
struct PoolMetrics {
  static PoolMetrics define(metrics::Registry& registry);

  metrics::Gauge idle;
  metrics::Gauge inUse;
  metrics::Gauge waiters;
  metrics::Histogram acquireTime;
  // Failed operations by kind: the deadline passed, no connection or a failed one, or the
  // server refused the statement.
  metrics::Counter timeouts;
  metrics::Counter connectionErrors;
  metrics::Counter queryErrors;
  // Connections opened in place of ones that failed.
  metrics::Counter reconnects;
};

}  // namespace qora::pg
