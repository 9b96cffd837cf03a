/*
 * Formats a TCP endpoint through joinHostPort(), which puts brackets around an IPv6 address.
 */
#include "base/endpoint.hpp"

#include "base/host_port.hpp"

namespace qora {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

}  // namespace qora
