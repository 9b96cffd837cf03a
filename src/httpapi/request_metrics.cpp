#include <chrono>
#include <memory>

#include "httpapi/middleware.hpp"

namespace qora::httpapi {

namespace {

using Clock = std::chrono::steady_clock;

// Counts the request in flight for as long as it runs, however it ends.
class InFlight {
 public:
  explicit InFlight(const metrics::Gauge& gauge) : gauge_(gauge) { gauge_.increment(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { gauge_.decrement(); }

 private:
  const metrics::Gauge& gauge_;
};

Task<void> measure(const RequestMetrics& metrics, const http::Handler& next, http::Response& w,
                   http::Request& r) {
  const Clock::time_point start = Clock::now();
  {
    const InFlight inFlight(metrics.inFlight);
    Task<void> inner = next(w, r);
    co_await std::move(inner);
  }
  // A handler that wrote nothing is answered 200.
  const int status = w.statusSent() ? w.status() : 200;
  const std::size_t route = metrics.routeOf(r.path());
  r.setRoute(route);  // for the access log
  metrics.record(r.method(), route, status, Clock::now() - start);
}

}  // namespace

http::Middleware requestMetrics(RequestMetrics metrics) {
  auto shared = std::make_shared<const RequestMetrics>(std::move(metrics));
  return [shared](http::Handler next) -> http::Handler {
    return [shared, next = std::move(next)](http::Response& w, http::Request& r) {
      return measure(*shared, next, w, r);
    };
  };
}

}  // namespace qora::httpapi
