#pragma once

#include <string_view>

namespace qora::config {

// True for "host:port" with a non-empty host (an IPv6 address in brackets) and a port from 1
// to 65535, and nothing else.
bool isHostPort(std::string_view text);

// As isHostPort, but the host may be empty: an address to listen on, every interface then.
bool isListenAddress(std::string_view text);

}  // namespace qora::config
