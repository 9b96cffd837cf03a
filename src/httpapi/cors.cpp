#include <algorithm>

#include "httpapi/middleware.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

http::Middleware cors(std::vector<std::string> allowedOrigins) {
  return [allowed = std::move(allowedOrigins)](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](http::Response& w, http::Request& r) {
      const std::string_view origin = r.headers().get("Origin");
      // The match is exact, scheme and port included. The origin is echoed because browsers refuse
      // "*" together with credentials.
      if (!origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) {
        http::Headers& headers = w.header();
        headers.set("Access-Control-Allow-Origin", origin);
        headers.set("Access-Control-Allow-Credentials", "true");
        headers.set("Vary", "Origin");
        headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key");
        // The methods clients were promised, PATCH and DELETE included, though no route has them.
        headers.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      }
      // Unlisted origins get the 204 too, but without the allow headers, so the browser blocks the
      // actual call.
      if (r.method() == "OPTIONS") {
        w.writeHeader(204);
        return answered();
      }
      return next(w, r);
    };
  };
}

}  // namespace qora::httpapi
