#pragma once

#include "http/handler.hpp"
#include "metrics/registry.hpp"

namespace qora::httpapi {

// The whole handler of the metrics listener: GET and HEAD /metrics answer the registry's
// scrape, any other path 404. `registry` must outlive the handler.
http::Handler metricsEndpoint(const metrics::Registry& registry);

}  // namespace qora::httpapi
