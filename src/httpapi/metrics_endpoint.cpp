/*
 * Serves the metrics scrape as one handler, checking the path before the method: POST to another
 * path gets 404, POST to /metrics 405.
 */
#include "httpapi/metrics_endpoint.hpp"

#include "httpapi/router.hpp"

namespace qora::httpapi {

namespace {

Task<void> serveMetrics(const metrics::Registry& registry, http::Response& w, http::Request& r) {
  if (r.path() != "/metrics") {
    notFound(w);
    co_return;
  }
  if (r.method() != "GET" && r.method() != "HEAD") {
    w.header().add("Allow", "GET");
    w.header().add("Allow", "HEAD");
    w.writeHeader(405);
    co_return;
  }
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.writeHeader(200);
  w.write(registry.scrape());
}

}  // namespace

http::Handler metricsEndpoint(const metrics::Registry& registry) {
  // The lambda is no coroutine itself, so the task refers to the registry and not to the closure.
  return [&registry](http::Response& w, http::Request& r) { return serveMetrics(registry, w, r); };
}

}  // namespace qora::httpapi
