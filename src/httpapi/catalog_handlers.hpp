#pragma once

#include "http/handler.hpp"

namespace qora::httpapi {

// GET /v1/products: the public catalogue.
http::Handler productsHandler();
// GET /v1/vpn/status: the public VPN service status.
http::Handler vpnStatusHandler();

}  // namespace qora::httpapi
