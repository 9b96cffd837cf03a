/*
 * Builds complete HTTP/1.1 requests as text, sends them over raw connections and takes the session
 * token out of an answer, so that a test can put it into its next request.
 */
#include "hostile/account_requests.hpp"

#include "base/json_writer.hpp"

namespace qora::support {

std::string credentialsPost(std::string_view path, std::string_view email,
                            std::string_view password) {
  std::string body;
  JsonWriter(body, JsonEscaping::kPlain)
      .beginObject()
      .key("email")
      .string(email)
      .key("password")
      .string(password)
      .endObject();
  // The length is taken after escaping, in bytes, so it matches what is sent.
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string getWithSession(std::string_view path, std::string_view token) {
  return get(path, "Cookie: qora_session=" + std::string(token) + "\r\n");
}

std::string sessionToken(const ParsedResponse& response) {
  constexpr std::string_view kPrefix = "qora_session=";
  const std::string cookie = response.header("Set-Cookie").value_or("");
  if (!cookie.starts_with(kPrefix)) {
    return {};
  }
  // For "qora_session=abc; Path=/" the prefix has 13 characters and the semicolon is at 16,
  // leaving 3: "abc". Without a semicolon the rest of the header is taken.
  return cookie.substr(kPrefix.size(), cookie.find(';') - kPrefix.size());
}

ParsedResponse exchange(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  return client.roundTrip(request).value_or(ParsedResponse{});
}

}  // namespace qora::support
