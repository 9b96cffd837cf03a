#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qora {

// "host:port" taken apart: the host without the brackets of an IPv6 address, maybe empty, and
// the port as written.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port", "[v6]:port" or ":port" at its last colon. Fails with "missing port"
// without a colon, and with "an IPv6 address must be written in brackets" for a host that
// has a colon outside them.
Result<HostPort> splitHostPort(std::string_view address);

// "host:port", the host in brackets when it has a colon (an IPv6 address).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace qora
