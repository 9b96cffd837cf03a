#pragma once

#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"

namespace qora::httpapi {

// Logs a failed store operation as one ERROR record naming the step, with the cause under
// "error" (and the request's "request_id" when records carry it). A request its client left is
// no failure of the store and leaves no record.
void logStoreFailure(const http::Request& r, std::string_view step, const Error& error);

}  // namespace qora::httpapi
