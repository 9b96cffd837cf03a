#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "httpapi/api_metrics.hpp"

namespace qora::httpapi {

// Runs `next` to its end; an exception it threw comes back instead of propagating, so that the
// caller can finish its own work first.
Task<std::exception_ptr> runCatching(const http::Handler& next, http::Response& w,
                                     http::Request& r);

// The chain every request passes, outermost first. Each wraps the next handler.

// Counts and times every request by method, route and status (outside the chain, when metrics
// are on).
http::Middleware requestMetrics(RequestMetrics metrics);

// Takes "X-Request-Id" or makes a process-unique ID, for the request's own use; with
// `inRecords`, the records written for the request carry it.
http::Middleware requestID(bool inRecords);
// Takes the client address from True-Client-IP, X-Real-IP or X-Forwarded-For when it parses.
http::Middleware clientAddress();
// Turns a handler exception into a report on standard error and a 500 without body.
http::Middleware recoverer();
// Gives the request a deadline; a handler that sent nothing by then gets 504.
http::Middleware timeout(std::chrono::nanoseconds limit);
// X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every response.
http::Middleware securityHeaders();
// CORS headers for the allowed origins, and 204 for every OPTIONS request.
http::Middleware cors(std::vector<std::string> allowedOrigins);

}  // namespace qora::httpapi
