#include "httpapi/middleware.hpp"

namespace qora::httpapi {

http::Middleware securityHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Response& w, http::Request& r) {
      http::Headers& headers = w.header();
      headers.set("X-Content-Type-Options", "nosniff");
      headers.set("X-Frame-Options", "DENY");
      headers.set("Referrer-Policy", "no-referrer");
      return next(w, r);
    };
  };
}

}  // namespace qora::httpapi
