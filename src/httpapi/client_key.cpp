#include "httpapi/client_key.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "http/request.hpp"

namespace qora::httpapi {

namespace {

bool trustedProxy(const asio::ip::address& address, const std::vector<IpRange>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&address](const IpRange& range) { return range.contains(address); });
}

// The X-Forwarded-For entries of every such field, in order.
std::vector<std::string_view> forwardedFor(const http::Headers& headers) {
  std::vector<std::string_view> entries;
  headers.forEach("X-Forwarded-For", [&entries](std::string_view value) {
    while (true) {
      const std::size_t comma = value.find(',');
      entries.push_back(trimAny(value.substr(0, comma), " \t"));
      if (comma == std::string_view::npos) {
        return;
      }
      value.remove_prefix(comma + 1);
    }
  });
  return entries;
}

std::string groupName(const asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_string();
  }
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

std::string clientKey(const http::Request& request, const std::vector<IpRange>& trusted) {
  const std::optional<asio::ip::tcp::endpoint>& peer = request.socketPeer().address();
  if (!peer) {
    return "unknown";
  }
  std::optional<asio::ip::address> client = unmapped(peer->address());
  if (trustedProxy(*client, trusted)) {
    // Each proxy appends the address it got the request from: read from the right, past the
    // proxies of our own. An entry that is no address ends the walk at the proxy that passed
    // it on, so that nothing a client writes decides whom it is counted as.
    const std::vector<std::string_view> entries = forwardedFor(request.headers());
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      const std::optional<asio::ip::address> hop = parseIpAddress(*entry);
      if (!hop) {
        break;
      }
      client = hop;
      if (!trustedProxy(*hop, trusted)) {
        break;
      }
    }
  }
  return groupName(*client);
}

}  // namespace qora::httpapi
