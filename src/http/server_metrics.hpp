#pragma once

#include "metrics/registry.hpp"

namespace qora::http {

// What the connections of a server record. Default-made: nothing.
struct ServerMetrics {
  static ServerMetrics define(metrics::Registry& registry);

  // Open connections by whether a request is in progress on them.
  metrics::Gauge active;
  metrics::Gauge idle;
  // Requests the server refused itself, before any handler.
  metrics::Counter rejectedBadRequest;
  metrics::Counter rejectedHeaderTooLarge;
};

}  // namespace qora::http
