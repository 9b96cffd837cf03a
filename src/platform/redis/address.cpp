/*
 * Turns "host:port" text into an Address and back. A colon inside the host marks an IPv6 address:
 * parsing requires brackets around it and drops them, and describe() puts them back.
 */
#include "platform/redis/address.hpp"

#include "base/text.hpp"

namespace qora::redis {

namespace {

Error invalid(std::string_view text, std::string_view why) {
  std::string message = "redis: invalid address \"";
  message.append(text).append("\": ").append(why);
  return Error::New(std::move(message));
}

}  // namespace

Result<Address> parseAddress(std::string_view text) {
  // The last colon starts the port, so "[::1]:6379" splits into "[::1]" and "6379". A bare "::1"
  // is refused, because its host part ":" still holds a colon.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return invalid(text, "missing port");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid(text, "an IPv6 address must be written in brackets");
  }
  if (host.empty()) {
    return invalid(text, "missing host");
  }
  const std::optional<std::uint16_t> number = parsePort(port);
  // Port 0 is refused even when it parses as a number.
  if (!number || *number == 0) {
    return invalid(text, "bad port");
  }
  return Address{std::string(host), *number};
}

std::string describe(const Address& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace qora::redis
