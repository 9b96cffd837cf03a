/*
 * Turns address text into a host and a nonzero port, or into an error that quotes the whole text,
 * and joins the two again.
 */
#include "platform/redis/address.hpp"

#include "base/host_port.hpp"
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
  const Result<HostPort> split = splitHostPort(text);
  if (!split) {
    return invalid(text, split.error().message());
  }
  if (split->host.empty()) {
    return invalid(text, "missing host");
  }
  const std::optional<std::uint16_t> number = parsePort(split->port);
  // Zero fits the type but is no port to connect to, so "cache:0" is refused too.
  if (!number || *number == 0) {
    return invalid(text, "bad port");
  }
  // Copies the host, so the address can outlive `text`.
  return Address{std::string(split->host), *number};
}

std::string describe(const Address& address) {
  return joinHostPort(address.host, std::to_string(address.port));
}

}  // namespace qora::redis
