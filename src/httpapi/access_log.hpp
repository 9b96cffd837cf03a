#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/settings.hpp"

namespace qora::httpapi {

// One INFO record "request" per answer sent: method, route (one of `routes`, the router's
// paths, or "unmatched"; never the raw path), status, duration_ms, bytes_out, request_id and
// peer (the socket's). Written by the log's own thread, never by the loop. The route a
// request carries (http::Request::route(), set by the request metrics) is an index into
// `routes`, which must then be the metrics' paths.
http::AnswerObserver accessLog(std::vector<std::string> routes);

// An ERROR record of a failure while serving `r`: "error", and its "request_id" when records
// carry it.
void logRequestError(const http::Request& r, std::string_view msg, const Error& error);

}  // namespace qora::httpapi
