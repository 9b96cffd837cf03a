#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qora::http {

// The path part of a request-target, still percent-encoded, or nullopt when the target is not
// one a server accepts: origin form ("/p?q"), absolute form ("http://host/p"), "*", or for
// CONNECT an authority. Absolute and authority forms without a path give "".
std::optional<std::string_view> targetPath(std::string_view method, std::string_view target);

// Percent-decodes a path; nullopt when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view raw);

// Encodes a decoded path the standard way: everything but unreserved characters and
// "$&+,/:;=@" as %XX with upper-case digits.
std::string escapePath(std::string_view path);

// The path routes are matched against: the decoded path, unless the client's escapes differ
// from what the standard encoding would produce, in which case the raw path as sent. An empty
// path counts as "/". nullopt when an escape is malformed. A decoded path is kept in `scratch`.
std::optional<std::string_view> routingPath(std::string_view rawPath, std::string& scratch);

}  // namespace qora::http
