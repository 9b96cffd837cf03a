#include <exception>

#include "base/context.hpp"
#include "httpapi/middleware.hpp"

namespace qora::httpapi {

namespace {

Task<void> withDeadline(const http::Handler& next, std::chrono::nanoseconds limit,
                        http::Response& w, http::Request& r) {
  Context child(r.context(), Context::Clock::now() +
                                 std::chrono::duration_cast<Context::Clock::duration>(limit));
  Context& parent = r.replaceContext(child);
  const std::exception_ptr panic = co_await runCatching(next, w, r);
  r.replaceContext(parent);
  // Whatever the handler did, a deadline that ended the request shows as 504 when nothing
  // was sent; a client that went away first is no timeout.
  if (child.cause() == Context::Cause::kDeadlineExceeded) {
    w.writeHeader(504);
  }
  if (panic) {
    std::rethrow_exception(panic);
  }
}

}  // namespace

http::Middleware timeout(std::chrono::nanoseconds limit) {
  return [limit](http::Handler next) -> http::Handler {
    return [limit, next = std::move(next)](http::Response& w, http::Request& r) {
      return withDeadline(next, limit, w, r);
    };
  };
}

}  // namespace qora::httpapi
