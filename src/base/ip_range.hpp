#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

#include "base/asio.hpp"

namespace qora {

// An address and the number of leading bits that must match, as in "10.0.0.0/8"; a bare
// address is a range of one. IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
class IpRange {
 public:
  // "address" or "address/bits"; nullopt for anything else.
  static std::optional<IpRange> parse(std::string_view text);

  bool contains(const asio::ip::address& address) const;

 private:
  IpRange(const asio::ip::address& network, unsigned bits) : network_(network), bits_(bits) {}

  asio::ip::address network_;
  unsigned bits_;
};

// The address itself, but an IPv4-mapped IPv6 one as the IPv4 address it carries.
asio::ip::address unmapped(const asio::ip::address& address);

// The address, or nullopt when `text` is none; "[v6]" brackets are not accepted.
std::optional<asio::ip::address> parseIpAddress(std::string_view text);

}  // namespace qora
