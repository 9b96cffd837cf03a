#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "domain/records.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace qora::httpapi {

inline constexpr std::string_view kSessionCookieName = "qora_session";

// Adds "qora_session=<token>; Path=/; Max-Age=<n>; HttpOnly[; Secure]; SameSite=Lax".
void setSessionCookie(http::Response& w, std::string_view token, long maxAgeSeconds, bool secure);
// Adds the header that makes the browser drop the session cookie at once.
void clearSessionCookie(http::Response& w, bool secure);

// The token of the first "qora_session" cookie that passes the cookie value rules, possibly
// empty; nullopt when the request carries none (or more than 3000 cookies in all).
std::optional<std::string_view> sessionCookie(const http::Request& r);

// The token of the request's session cookie. Without one the response is complete (401) and
// nullopt comes back.
std::optional<std::string_view> presentedSession(http::Response& w, const http::Request& r);
// Whether the store found the session's account. If not, the response is complete: 401 for a
// session that names no account (its cookie cleared), 500 when the store could not be asked.
bool admitted(http::Response& w, const http::Request& r, const Result<domain::Account>& account,
              bool secure);

}  // namespace qora::httpapi
