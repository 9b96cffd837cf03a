/*
 * Wraps handlers with checks and headers that apply before the wrapped handler starts.
 */
#include "httpapi/route_guards.hpp"

#include <algorithm>

#include "httpapi/messages.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

http::Handler noStore(http::Handler next) {
  return [next = std::move(next)](http::Response& w, http::Request& r) {
    // Set ahead of `next`, so the header is in place whenever `next` sends its answer, errors
    // included.
    w.header().set("Cache-Control", "no-store");
    return next(w, r);
  };
}

http::Handler allowedOriginsOnly(std::vector<std::string> allowed, http::Handler next) {
  return
      [allowed = std::move(allowed), next = std::move(next)](http::Response& w, http::Request& r) {
        const std::string_view origin = r.headers().get("Origin");
        // The match is exact: scheme, host and port must all equal an entry's text.
        if (!origin.empty() && std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
          writeError(w, 403, messages::kForeignOrigin);
          return answered();
        }
        return next(w, r);
      };
}

}  // namespace qora::httpapi
