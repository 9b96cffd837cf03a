/*
 * Decides from the Host and Transfer-Encoding fields alone whether a request may go on.
 * headerRefusal runs its checks in a fixed order and returns the first failure as a string
 * literal, so the view stays valid after the request is gone. The Host grammar is split into small
 * predicates over views, each judging one part: registered name, bracketed address or port.
 */
#include "http/request_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "http/uri_chars.hpp"

namespace qora::http {

namespace {

// Empty text passes, which is what makes an empty Host value and ":80" valid.
bool isRegName(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes the bound at i = 0,
      // while "%4" has size 2 and fails it before any digit is read.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!isUnreserved(text[i]) && !isSubDelim(text[i])) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) {
    return false;
  }
  const std::size_t dot = text.find('.');
  // The dot needs at least one character between it and the "v", and one after it: "v1.a" has its
  // dot at 2 and passes, "v.ab" has it at 1 and fails.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) {
    return false;
  }
  const std::string_view version = text.substr(1, dot - 1);
  const std::string_view rest = text.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), [](char c) { return hexValue(c) >= 0; }) &&
         std::all_of(rest.begin(), rest.end(),
                     [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

bool isIPLiteral(std::string_view inside) {
  const std::string address(inside);
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 || isIPvFuture(inside);
}

// Empty text passes, so "host:" is valid. Only the characters are checked, not the numeric range.
bool isPort(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isDigit);
}

std::string_view trimmed(std::string_view text) {
  return trimAny(text, " \t");
}

// Only a single "chunked" can be framed here; empty list elements are allowed, as in any list.
bool isChunkedAlone(const Headers& headers) {
  // Counted outside the callback so that codings add up over repeated fields as well as within one
  // list. "gzip, chunked" counts 2 and is refused; ", chunked," counts 1 and is accepted.
  int codings = 0;
  bool chunked = false;
  headers.forEach("Transfer-Encoding", [&](std::string_view value) {
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trimmed(value.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        chunked = Headers::equalsIgnoringCase(coding, "chunked");
      }
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
  });
  return codings == 1 && chunked;
}

}  // namespace

bool isValidHostField(std::string_view value) {
  // Colons inside the brackets belong to the address, so the port is looked for only after "]":
  // "[::1]:80" splits into "::1" and ":80".
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIPLiteral(value.substr(1, close - 1))) {
      return false;
    }
    const std::string_view after = value.substr(close + 1);
    return after.empty() || (after.front() == ':' && isPort(after.substr(1)));
  }
  // Splits at the first colon, so a second one lands in the port and fails there: "a:1:2" leaves
  // "1:2".
  const std::size_t colon = value.find(':');
  return isRegName(value.substr(0, colon)) &&
         (colon == std::string_view::npos || isPort(value.substr(colon + 1)));
}

std::optional<std::string_view> headerRefusal(const Request& request) {
  const Headers& headers = request.headers();
  const std::size_t hosts = headers.count("Host");
  // HTTP/1.0 requests and CONNECT may come without Host, but a Host they do send is still checked
  // below.
  if (request.version() == 11 && hosts == 0 && request.method() != "CONNECT") {
    return "missing required Host header";
  }
  if (hosts > 1) {
    return "too many Host headers";
  }
  if (hosts > 0 && !isValidHostField(headers.get("Host"))) {
    return "invalid Host header";
  }
  if (headers.contains("Transfer-Encoding")) {
    if (request.version() < 11) {
      return "Transfer-Encoding in an HTTP/1.0 request";
    }
    if (!isChunkedAlone(headers)) {
      return "unsupported Transfer-Encoding";
    }
  }
  return std::nullopt;
}

}  // namespace qora::http
