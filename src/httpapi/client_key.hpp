#pragma once

#include <string>
#include <vector>

#include "base/ip_range.hpp"
#include "http/request.hpp"

namespace qora::httpapi {

// The client a request counts for, in the login throttle and in the password workers' lines:
// the peer's address, or, when the peer is one of the `trusted` proxies, the rightmost
// X-Forwarded-For entry that is not one. IPv6 addresses are grouped by /64, which one
// subscriber commonly holds whole.
std::string clientKey(const http::Request& request, const std::vector<IpRange>& trusted);

}  // namespace qora::httpapi
