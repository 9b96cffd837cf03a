#pragma once

#include <optional>
#include <string_view>

#include "http/request.hpp"

namespace qora::http {

// What a server refuses by itself once a request header is read: the detail of a 400 answer
// after which the connection closes, or nullopt when the request may go on. Framing that the
// parser would read differently from a proxy in front (a transfer coding other than a single
// "chunked", Transfer-Encoding in HTTP/1.0) is refused here, as are Host fields that are
// missing, repeated or not a host with an optional port.
std::optional<std::string_view> headerRefusal(const Request& request);

// Whether a Host value is uri-host[:port]; an empty value is valid.
bool isValidHostField(std::string_view value);

}  // namespace qora::http
