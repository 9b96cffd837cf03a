/*
 * Registers the pool's gauges, counters and acquire histogram and returns the handles that record
 * into them. Related series share one family and are told apart by a label, so summing over the
 * label gives the total.
 */
#include "platform/pg/pool_metrics.hpp"

namespace qora::pg {

PoolMetrics PoolMetrics::define(metrics::Registry& registry) {
  const metrics::Family<metrics::Gauge> connections =
      registry.gauges("qora_db_pool_connections",
                      "PostgreSQL connections of the pool: idle, or lent to an operation.",
                      {{"state", {"idle", "in_use"}}});
  const metrics::Family<metrics::Counter> errors = registry.counters(
      "qora_db_errors_total",
      "Failed PostgreSQL operations: the deadline passed (timeout), no connection could be had "
      "or it failed (connection), or the server refused the statement (query).",
      {{"kind", {"timeout", "connection", "query"}}});
  // at() takes the position of a label value in the lists above: 0 is idle and 1 in_use, and for
  // errors 0 is timeout, 1 connection and 2 query. Reordering a list without these calls would
  // swap the series.
  return {
      .idle = connections.at(0),
      .inUse = connections.at(1),
      .waiters = registry.gauge("qora_db_pool_waiters",
                                "Operations waiting for a pooled PostgreSQL connection."),
      .acquireTime = registry.histogram(
          "qora_db_pool_acquire_seconds",
          "Time an operation took to get a PostgreSQL connection, opening one included."),
      .timeouts = errors.at(0),
      .connectionErrors = errors.at(1),
      .queryErrors = errors.at(2),
      .reconnects = registry.counter(
          "qora_db_reconnects_total",
          "PostgreSQL connections opened in place of ones that failed or whose server went away."),
  };
}

}  // namespace qora::pg
