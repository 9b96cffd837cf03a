/*
 * Replaces the request's remote address with one taken from its headers. The first header that is
 * not empty decides; if its value is no IPv4 or IPv6 address, the remote address stays as it was
 * and later headers are not tried.
 */
#include <arpa/inet.h>

#include <string>

#include "httpapi/middleware.hpp"

namespace qora::httpapi {

namespace {

bool parsesAsAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string terminated(text);
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(AF_INET, terminated.c_str(), scratch) == 1 ||
         inet_pton(AF_INET6, terminated.c_str(), scratch) == 1;
}

}  // namespace

http::Middleware clientAddress() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Response& w, http::Request& r) {
      std::string_view candidate = r.headers().get("True-Client-IP");
      if (candidate.empty()) {
        candidate = r.headers().get("X-Real-IP");
      }
      if (candidate.empty()) {
        const std::string_view forwarded = r.headers().get("X-Forwarded-For");
        candidate = forwarded.substr(0, forwarded.find(','));
      }
      if (!candidate.empty() && parsesAsAddress(candidate)) {
        r.setRemoteAddr(candidate);
      }
      return next(w, r);
    };
  };
}

}  // namespace qora::httpapi
