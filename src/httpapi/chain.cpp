/*
 * Builds the handler chain around the application's handler and offers a way to run a handler that
 * hands back its exception as a value.
 */
#include "httpapi/chain.hpp"

#include "httpapi/middleware.hpp"

namespace qora::httpapi {

Task<std::exception_ptr> runCatching(const http::Handler& next, http::Response& w,
                                     http::Request& r) {
  std::exception_ptr panic;
  try {
    // The call is inside the try as well: a handler may throw before it returns a task.
    Task<void> inner = next(w, r);
    co_await std::move(inner);
  } catch (...) {
    panic = std::current_exception();
  }
  // Handed back because C++ forbids co_await inside a catch block.
  co_return panic;
}

http::Handler withMiddleware(http::Handler inner, std::vector<std::string> corsOrigins,
                             std::chrono::nanoseconds requestTimeout, bool idInRecords) {
  const std::vector<http::Middleware> outermostFirst = {
      requestID(idInRecords),  clientAddress(),   recoverer(),
      timeout(requestTimeout), securityHeaders(), cors(std::move(corsOrigins)),
  };
  http::Handler handler = std::move(inner);
  // Wraps from the last entry to the first, so requestID ends up outermost.
  for (auto middleware = outermostFirst.rbegin(); middleware != outermostFirst.rend();
       ++middleware) {
    handler = (*middleware)(std::move(handler));
  }
  return handler;
}

}  // namespace qora::httpapi
