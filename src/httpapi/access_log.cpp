/*
 * Turns answered requests and serving failures into structured log records. The observer owns its
 * copy of the route paths and looks each request up in it, unless the request already carries an
 * index. Both kinds of record take their ID from the request, so that they can be matched.
 */
#include "httpapi/access_log.hpp"

#include "base/log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "httpapi/router.hpp"

namespace qora::httpapi {

http::AnswerObserver accessLog(std::vector<std::string> routes) {
  return [routes = std::move(routes)](const http::Answered& answered) {
    const http::Request& r = answered.request;
    // Worked out already when the request metrics are on: the same paths, in the same order.
    const std::size_t route = r.route() ? *r.route() : routeIndex(routes, r.path());
    // An index past the end means no route matched; the fixed label keeps paths made up by clients
    // out of the records.
    const std::string_view routeName =
        route < routes.size() ? std::string_view(routes[route]) : std::string_view("unmatched");
    log::writeQueued(log::Level::kInfo, "request",
                     {
                         {"method", r.method()},
                         {"route", routeName},
                         {"status", answered.response.status()},
                         {"duration_ms", std::chrono::nanoseconds(answered.took)},
                         {"bytes_out", static_cast<std::int64_t>(answered.bytesOut)},
                         {"request_id", r.recordId()},
                         {"peer", std::string_view(r.socketPeer().text())},
                     });
  };
}

void logRequestError(const http::Request& r, std::string_view msg, const Error& error) {
  const std::string_view id = r.recordId();
  // An empty ID is left out, not logged as an empty field.
  if (id.empty()) {
    log::error(msg, {{"error", error}});
  } else {
    log::error(msg, {{"error", error}, {"request_id", id}});
  }
}

}  // namespace qora::httpapi
