#pragma once

#include <string>
#include <string_view>

namespace qora::fuzz {

// Checks that `stream` is a sequence of complete, well-formed HTTP/1.1 responses: a status
// line, header fields with token names and values free of control characters, at most one
// Content-Length, a body of exactly that length (none for 1xx, 204 and 304, and possibly none
// when `headRequests` says the client may have asked with HEAD), JSON bodies that parse, and
// nothing after a response that announced "Connection: close". Empty when it is; otherwise
// what is wrong.
std::string responseStreamFault(std::string_view stream, bool headRequests);

}  // namespace qora::fuzz
