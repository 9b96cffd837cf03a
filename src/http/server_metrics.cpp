/*
 * Registers the server's metric families and picks out the single metrics that connections update.
 */
#include "http/server_metrics.hpp"

namespace qora::http {

ServerMetrics ServerMetrics::define(metrics::Registry& registry) {
  const metrics::Family<metrics::Gauge> connections =
      registry.gauges("qora_http_connections",
                      "Open client connections: active while a request is read, handled or "
                      "answered, idle while waiting for the next one.",
                      {{"state", {"active", "idle"}}});
  const metrics::Family<metrics::Counter> rejected = registry.counters(
      "qora_http_rejected_requests_total",
      "Requests the server answered itself, without routing them: malformed (400) or with a "
      "header over the limit (431).",
      {{"code", {"400", "431"}}});
  // The indexes follow the order of the label values above: 1 is "idle" in one family and "431" in
  // the other. Reordering a list without changing them would swap the metrics.
  return {
      .active = connections.at(0),
      .idle = connections.at(1),
      .rejectedBadRequest = rejected.at(0),
      .rejectedHeaderTooLarge = rejected.at(1),
  };
}

}  // namespace qora::http
