/*
 * Builds the text of a response head, and whole answers for requests the server turns down itself.
 * Everything is appended to a string the caller owns, so a head can be followed directly by its
 * body. plainTextRejection makes its body first because the head has to state the body's length,
 * then goes through the same appendResponseHead as other answers.
 */
#include "http/response_head.hpp"

#include <charconv>
#include <ctime>

namespace qora::http {

namespace {

void appendNumber(std::string& out, std::size_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code need
  // not be looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // A status not listed still gives a well-formed status line: the space after the number stays
    // and the reason is empty.
    default:
      return "";
  }
}

// The view points into this thread's buffer, which a call in a later second overwrites. Use or
// copy it before calling again, and don't pass it to a thread that may outlive this one.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    length = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cachedSecond = now;
  }
  return {text, length};
}

void appendResponseHead(std::string& out, int status, const Headers& fields,
                        ConnectionField connection, std::optional<std::size_t> contentLength) {
  out.append("HTTP/1.1 ");
  // The cast expects a status that is not negative; a negative one would print as a huge number.
  appendNumber(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status)).append("\r\n");
  fields.forEachField([&out](const Headers::Field& f) { appendField(out, f.name, f.value); });
  if (connection == ConnectionField::kClose) {
    appendField(out, "Connection", "close");
  } else if (connection == ConnectionField::kKeepAlive) {
    appendField(out, "Connection", "keep-alive");
  }
  appendField(out, "Date", httpDate());
  // Tests whether a length was given, not its value: zero still writes "Content-Length: 0", while
  // nullopt writes no field.
  if (contentLength) {
    out.append("Content-Length: ");
    appendNumber(out, *contentLength);
    out.append("\r\n");
  }
  out.append("\r\n");
}

std::string plainTextRejection(int status, std::string_view detail) {
  std::string body;
  appendNumber(body, static_cast<std::size_t>(status));
  body.push_back(' ');
  body.append(reasonPhrase(status));
  // Status 400 with detail "invalid Host header" gives the body "400 Bad Request: invalid Host
  // header", 36 bytes; without a detail the body ends after the reason.
  if (!detail.empty()) {
    body.append(": ").append(detail);
  }
  Headers fields;
  fields.set("Content-Type", "text/plain; charset=utf-8");
  std::string out;
  appendResponseHead(out, status, fields, ConnectionField::kClose, body.size());
  out.append(body);
  return out;
}

}  // namespace qora::http
