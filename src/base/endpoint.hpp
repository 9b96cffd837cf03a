#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/asio.hpp"

namespace qora {

// "host:port", the host of an IPv6 address in brackets.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qora
