// The session cookie reader on Cookie header lines taken from the input (one line per input
// line), parsed by the real request parser so that the reader sees what a connection hands it.
//
// Checked: a token that comes back holds only bytes a cookie value allows and, when not empty,
// lies within one of the Cookie lines.

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "httpapi/cookie.hpp"

namespace {

bool allowedInCookieValue(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string requestWithCookies(std::string_view lines) {
  std::string raw = "GET /v1/me HTTP/1.1\r\nHost: a\r\n";
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    raw.append("Cookie: ").append(lines.substr(0, end)).append("\r\n");
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
  }
  return raw.append("\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qora;
  const std::string raw = requestWithCookies({reinterpret_cast<const char*>(data), size});
  http::Request request;
  http::RequestParser parser(request, 1 << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  if (ec || !parser.is_header_done()) {
    return 0;  // the parser refuses these lines before any handler could see them
  }
  const std::optional<std::string_view> token = httpapi::sessionCookie(request);
  if (!token) {
    return 0;
  }
  for (const char c : *token) {
    if (!allowedInCookieValue(c)) {
      std::abort();
    }
  }
  // An empty token has no position to check.
  bool withinALine = token->empty();
  request.headers().forEach("Cookie", [&](std::string_view line) {
    withinALine = withinALine || (token->data() >= line.data() &&
                                  token->data() + token->size() <= line.data() + line.size());
  });
  if (!withinALine) {
    std::abort();
  }
  return 0;
}
