/*
 * Keeps a handler's exception from travelling further: runCatching() brings it back as a pointer,
 * the report goes to standard error, and the client gets a bare 500. A request that ends normally
 * passes through untouched.
 */
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "httpapi/middleware.hpp"

namespace qora::httpapi {

namespace {

// Rethrowing is the way to reach the object behind an exception_ptr; a thrown value not derived
// from std::exception gets a fixed text.
std::string describe(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The exception's text and the stack, in one write so reports of concurrent panics never mix.
void reportPanic(const std::exception_ptr& panic) {
  std::ostringstream report;
  report << "panic: " << describe(panic) << "\n\n" << boost::stacktrace::stacktrace() << '\n';
  log::writeAll(STDERR_FILENO, report.str());
}

Task<void> recover(const http::Handler& next, http::Response& w, http::Request& r) {
  const std::exception_ptr panic = co_await runCatching(next, w, r);
  if (!panic) {
    co_return;
  }
  reportPanic(panic);
  // With this exact header value no status is sent, as the connection may already have switched
  // protocols.
  if (r.headers().get("Connection") != "Upgrade") {
    w.writeHeader(500);
  }
}

}  // namespace

http::Middleware recoverer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Response& w, http::Request& r) {
      return recover(next, w, r);
    };
  };
}

}  // namespace qora::httpapi
