#pragma once

#include <string>
#include <vector>

#include "http/handler.hpp"

namespace qora::httpapi {

// Answers of `next` carry "Cache-Control: no-store": they hold account data or set or clear
// the session cookie, which no cache may keep.
http::Handler noStore(http::Handler next);

// A request whose Origin header names an origin that is not in `allowed` is refused with 403
// before `next` reads anything: a page on another site must not log a browser in or out.
// Requests without Origin (servers, scripts) go through.
http::Handler allowedOriginsOnly(std::vector<std::string> allowed, http::Handler next);

}  // namespace qora::httpapi
