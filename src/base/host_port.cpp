/*
 * Splits and joins "host:port" texts, taking a colon inside the host as the mark of an IPv6
 * address.
 */
#include "base/host_port.hpp"

namespace qora {

Result<HostPort> splitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error::New("missing port");
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::New("an IPv6 address must be written in brackets");
  }
  // Both views point into `address`, so its characters must outlive the result; "[::1]:80" gives
  // "::1" and "80".
  return HostPort{host, address.substr(colon + 1)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string joined;
  const bool brackets = host.find(':') != std::string_view::npos;
  // Three spare bytes cover the colon and two brackets.
  joined.reserve(host.size() + port.size() + 3);
  if (brackets) {
    joined.push_back('[');
  }
  joined.append(host);
  if (brackets) {
    joined.push_back(']');
  }
  joined.push_back(':');
  joined.append(port);
  return joined;
}

}  // namespace qora
