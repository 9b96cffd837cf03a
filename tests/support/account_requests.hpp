#pragma once

#include <string>
#include <string_view>

#include "httpapi/messages.hpp"
#include "support/raw_http.hpp"

namespace qora::support {

inline constexpr char kPassword[] = "a-good-password";

// Both values go into the JSON unescaped, so they must hold no quotes, backslashes or control
// characters.
inline std::string credentials(const std::string& email, const std::string& password = kPassword) {
  return R"({"email":")" + email + R"(","password":")" + password + "\"}";
}

inline std::string registration(const std::string& email) {
  return post("/v1/auth/register", credentials(email));
}

inline std::string login(const std::string& email) {
  return post("/v1/auth/login", credentials(email));
}

// The "Cookie" line that carries the session a response opened; empty when it opened none.
inline std::string sessionCookie(const ParsedResponse& response) {
  const std::string header = response.header("Set-Cookie").value_or("");
  // The second test catches a cookie with an empty value, which carries no session.
  if (!header.starts_with("qora_session=") || header.starts_with("qora_session=;")) {
    return {};
  }
  // "qora_session=abc; Path=/" becomes "Cookie: qora_session=abc" and a line end; the attributes
  // are dropped.
  return "Cookie: " + header.substr(0, header.find(';')) + "\r\n";
}

inline std::string errorBody(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

// Whether `response` is the API's error answer `message` with `status`.
inline bool isError(const ParsedResponse& response, int status, std::string_view message) {
  return response.status == status && response.body == errorBody(message);
}

// Whether `response` is the answer given when the store could not be asked: 500 with its text,
// and no cookie set or cleared.
inline bool isUnavailable(const ParsedResponse& response) {
  return isError(response, 500, httpapi::messages::kAccountUnavailable) &&
         !response.header("Set-Cookie");
}

// The address in a request made of credentials() (a registration or a login).
inline std::string emailOf(const std::string& request) {
  const std::string marker = R"("email":")";
  const std::size_t start = request.find(marker) + marker.size();
  return request.substr(start, request.find('"', start) - start);
}

}  // namespace qora::support
