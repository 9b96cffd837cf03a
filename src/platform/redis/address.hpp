#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qora::redis {

// A server address: a host name or IP address and a port.
struct Address {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const Address&) const = default;
};

// "host:port", with an IPv6 address in brackets.
std::string describe(const Address& address);

// Splits "host:port"; an IPv6 address is written in brackets ("[::1]:6379").
Result<Address> parseAddress(std::string_view text);

}  // namespace qora::redis
