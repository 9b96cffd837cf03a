#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace qora::http {

enum class ConnectionField : std::uint8_t { kNone, kClose, kKeepAlive };

// Appends "HTTP/1.1 <status> <reason>", the handler's fields in order, then the server's own:
// Connection (when asked), Date, and Content-Length (when given), and the blank line.
void appendResponseHead(std::string& out, int status, const Headers& fields,
                        ConnectionField connection, std::optional<std::size_t> contentLength);

// A complete plain-text answer for a request the server rejects itself; the connection closes.
std::string plainTextRejection(int status, std::string_view detail = {});

std::string_view reasonPhrase(int status);

// The current time as an IMF-fixdate, formatted at most once a second per thread.
std::string_view httpDate();

}  // namespace qora::http
