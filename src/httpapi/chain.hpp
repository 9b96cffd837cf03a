#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace qora::httpapi {

// Wraps `inner` in the six middlewares, outermost first: request ID, client address, panic
// recovery, request deadline, security headers, CORS. `idInRecords`: the request's records
// carry its ID (the access log is on).
http::Handler withMiddleware(http::Handler inner, std::vector<std::string> corsOrigins,
                             std::chrono::nanoseconds requestTimeout, bool idInRecords = false);

}  // namespace qora::httpapi
