/*
 * Walks a captured byte stream response by response and returns the first fault as text, or an
 * empty string once the stream is used up without one. The driver cuts off one head at its blank
 * line, has it parsed into a fresh record, and uses the status, length and close flag found there
 * to decide how many bytes are body. The view shrinks from the front as parts are accepted, so
 * bytes left behind by too small a length are read as the next head.
 */
#include "response_stream_check.hpp"

#include <boost/json/parse.hpp>
#include <charconv>
#include <optional>

#include "http/headers.hpp"

namespace qora::fuzz {

namespace {

constexpr std::string_view kCRLF = "\r\n";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, space, tab and bytes past ASCII; no other control character.
bool isFieldValue(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return false;
    }
  }
  return true;
}

// The length stays optional because an absent one and a zero are judged differently, and because a
// value already present reveals a repeat.
struct Head {
  int status = 0;
  std::optional<std::size_t> contentLength;
  bool close = false;
  bool json = false;
};

// The head up to (not including) its blank line, or what is wrong with it.
std::string parseHead(std::string_view head, Head& out) {
  const std::size_t lineEnd = head.find(kCRLF);
  const std::string_view statusLine = head.substr(0, lineEnd);
  // Thirteen bytes are the least: nine for "HTTP/1.1 ", three digits and a space. So "HTTP/1.1 200
  // " passes with an empty reason, while "HTTP/1.1 200" fails. The size test comes first to keep
  // the indexing in bounds.
  if (statusLine.size() < 13 || !statusLine.starts_with("HTTP/1.1 ") || !isDigit(statusLine[9]) ||
      !isDigit(statusLine[10]) || !isDigit(statusLine[11]) || statusLine[12] != ' ' ||
      !isFieldValue(statusLine.substr(13))) {
    return "malformed status line";
  }
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, out.status);
  if (out.status < 100 || out.status > 599) {
    return "status out of range";
  }
  // Without a line break the status line is the whole head. Adding 2 to npos would wrap round to 1
  // and read the status line again as a header.
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t next = rest.find(kCRLF);
    const std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 2);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return "header line without a name";
    }
    const std::string_view name = line.substr(0, colon);
    for (const char c : name) {
      if (!isTokenChar(c)) {
        return "header name with a non-token character";
      }
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.starts_with(' ') || !isFieldValue(value)) {
      return "malformed header value";
    }
    value.remove_prefix(1);
    if (http::Headers::equalsIgnoringCase(name, "Content-Length")) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // from_chars stops at the first character that is no digit, so the end is compared too:
      // "12a" yields 12 but is refused. It skips no spaces, and a number too large sets ec.
      if (out.contentLength || value.empty() || ec != std::errc() ||
          end != value.data() + value.size()) {
        return "bad or repeated Content-Length";
      }
      out.contentLength = length;
    } else if (http::Headers::equalsIgnoringCase(name, "Connection")) {
      out.close = out.close || http::Headers::equalsIgnoringCase(value, "close");
    } else if (http::Headers::equalsIgnoringCase(name, "Content-Type")) {
      out.json = value.starts_with("application/json");
    }
  }
  return {};
}

}  // namespace

std::string responseStreamFault(std::string_view stream, bool headRequests) {
  while (!stream.empty()) {
    const std::size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      return "truncated response head";
    }
    Head head;
    if (std::string fault = parseHead(stream.substr(0, headEnd), head); !fault.empty()) {
      return fault;
    }
    stream.remove_prefix(headEnd + 4);
    const bool bodiless = head.status / 100 == 1 || head.status == 204 || head.status == 304;
    if (bodiless) {
      if (head.contentLength) {
        return "Content-Length on a response that has no body";
      }
      continue;
    }
    if (!head.contentLength) {
      return "response without Content-Length";
    }
    // An answer to HEAD announces the length of a body it does not send.
    const bool bodySent = !headRequests || !(stream.empty() || stream.starts_with("HTTP/1.1 "));
    // With headRequests set, a length of 5 followed by the end of the stream or by "HTTP/1.1 "
    // takes no bytes; anything else is measured as a body.
    if (bodySent && *head.contentLength > 0) {
      if (stream.size() < *head.contentLength) {
        return "truncated response body";
      }
      const std::string_view body = stream.substr(0, *head.contentLength);
      stream.remove_prefix(*head.contentLength);
      boost::json::error_code ec;
      // The parsed value is dropped and ec alone decides, so bad JSON becomes a fault text instead
      // of an exception.
      if (head.json && (boost::json::parse(body, ec), ec)) {
        return "JSON body that does not parse";
      }
    }
    if (head.close && !stream.empty()) {
      return "bytes after a response that closes the connection";
    }
  }
  return {};
}

}  // namespace qora::fuzz
