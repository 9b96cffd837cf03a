/*
 * Copies a message parsed by Boost.Beast into the plain ParsedResponse, rebuilding the status line
 * from its parts.
 */
#include "support/beast_response.hpp"

namespace qora::support {

ParsedResponse parsedFrom(
    const boost::beast::http::response<boost::beast::http::string_body>& message) {
  ParsedResponse response;
  response.status = static_cast<int>(message.result_int());
  // Beast keeps the version as major times ten plus minor: 11 gives 11 / 10 = 1 and 11 % 10 = 1,
  // so "HTTP/1.1".
  response.statusLine = "HTTP/" + std::to_string(message.version() / 10) + "." +
                        std::to_string(message.version() % 10) + " " +
                        std::to_string(response.status) + " " + std::string(message.reason());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

}  // namespace qora::support
