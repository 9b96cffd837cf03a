#pragma once

#include <optional>
#include <string_view>

#include "base/asio.hpp"
#include "domain/records.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "httpapi/account_store.hpp"

namespace qora::httpapi {

inline constexpr std::string_view kSessionCookieName = "qora_session";

// Adds "qora_session=<token>; Path=/; Max-Age=<n>; HttpOnly[; Secure]; SameSite=Lax".
void setSessionCookie(http::Response& w, std::string_view token, long maxAgeSeconds, bool secure);
// Adds the header that makes the browser drop the session cookie at once.
void clearSessionCookie(http::Response& w, bool secure);

// The token of the first "qora_session" cookie that passes the cookie value rules, possibly
// empty; nullopt when the request carries none (or more than 3000 cookies in all).
std::optional<std::string_view> sessionCookie(const http::Request& r);

// The account the request's session belongs to. On failure the response is complete (401) and
// nullopt comes back; on success nothing has been written.
Task<std::optional<domain::Account>> authenticatedAccount(http::Response& w, http::Request& r,
                                                          AccountStore& store, bool secure);

}  // namespace qora::httpapi
