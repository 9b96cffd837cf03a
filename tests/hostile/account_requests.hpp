#pragma once

#include <string>
#include <string_view>

#include "support/raw_http.hpp"

namespace qora::support {

// A POST of {"email", "password"} to `path` (registration or login), both JSON-escaped.
std::string credentialsPost(std::string_view path, std::string_view email,
                            std::string_view password);

// A GET of `path` that carries `token` as the session cookie.
std::string getWithSession(std::string_view path, std::string_view token);

// The session token that a response's Set-Cookie opens, or "" when it opens none.
std::string sessionToken(const ParsedResponse& response);

// One request on a fresh connection; a response with status 0 when none came.
ParsedResponse exchange(std::uint16_t port, const std::string& request);

}  // namespace qora::support
