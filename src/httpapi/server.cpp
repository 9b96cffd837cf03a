#include "httpapi/server.hpp"

#include "httpapi/access_log.hpp"
#include "httpapi/account_routes.hpp"
#include "httpapi/catalog_handlers.hpp"
#include "httpapi/chain.hpp"
#include "httpapi/middleware.hpp"
#include "httpapi/probes.hpp"
#include "httpapi/router.hpp"

namespace qora::httpapi {

namespace {
constexpr std::chrono::seconds kRequestTimeout{15};
}  // namespace

Server NewWithOptions(Options options) {
  return newServer(std::move(options), kRequestTimeout);
}

Server newServer(Options options, std::chrono::nanoseconds requestTimeout) {
  Router root;
  root.handle("GET", "/healthz", livenessProbe());
  root.handle("GET", "/readyz", readinessProbe(std::move(options.Readiness), options.Draining));

  Router v1;
  v1.handle("GET", "/products", productsHandler());
  v1.handle("GET", "/vpn/status", vpnStatusHandler());
  if (options.Accounts != nullptr) {
    const AccountMetrics accountMetrics =
        options.Metrics != nullptr ? AccountMetrics::define(*options.Metrics) : AccountMetrics{};
    mountAccountRoutes(v1, *options.Accounts, options.SecureCookie, options.CORSOrigins,
                       accountMetrics, options.Throttle, std::move(options.TrustedProxies));
  }
  root.mount("/v1", v1);

  http::Handler handler = withMiddleware(root.handler(), std::move(options.CORSOrigins),
                                         requestTimeout, options.AccessLog);
  if (options.Metrics != nullptr) {
    handler = requestMetrics(RequestMetrics::define(*options.Metrics, root.paths()))(handler);
  }
  return Server(std::move(handler),
                options.AccessLog ? accessLog(root.paths()) : http::AnswerObserver());
}

}  // namespace qora::httpapi
