#include "httpapi/cookie.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/text.hpp"
#include "httpapi/messages.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/store_failure.hpp"

namespace qora::httpapi {

namespace {

constexpr std::size_t kMaxCookies = 3000;

std::string_view trim(std::string_view s) {
  return trimAny(s, " \t\r\n");
}

// The value without one pair of surrounding quotes, when every byte is allowed in a cookie.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  // A lone quote is too short to be a pair; it stays and is refused below.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  const bool allowed = std::all_of(raw.begin(), raw.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
  });
  return allowed ? std::optional(raw) : std::nullopt;
}

// Setting and clearing share this builder because a browser replaces a cookie only when name and
// path agree.
void addCookie(http::Response& w, std::string_view token, std::string_view maxAge, bool secure) {
  std::string value;
  value.reserve(96);
  value.append(kSessionCookieName).append("=").append(token);
  value.append("; Path=/; Max-Age=").append(maxAge).append("; HttpOnly");
  if (secure) {
    value.append("; Secure");
  }
  value.append("; SameSite=Lax");
  w.header().add("Set-Cookie", value);
}

}  // namespace

void setSessionCookie(http::Response& w, std::string_view token, long maxAgeSeconds, bool secure) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), maxAgeSeconds).ptr;
  addCookie(w, token, std::string_view(digits, static_cast<std::size_t>(end - digits)), secure);
}

void clearSessionCookie(http::Response& w, bool secure) {
  addCookie(w, "", "0", secure);
}

std::optional<std::string_view> sessionCookie(const http::Request& r) {
  std::size_t pairs = 0;
  r.headers().forEach("Cookie", [&pairs](std::string_view line) {
    // An upper bound, found without parsing: "a=1; b=2;" counts as 3.
    pairs += 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ';'));
  });
  if (pairs == 0 || pairs > kMaxCookies) {
    return std::nullopt;
  }
  std::optional<std::string_view> found;
  r.headers().forEach("Cookie", [&found](std::string_view line) {
    line = trim(line);
    // `found` also stops the work on later Cookie lines, which forEach still visits.
    while (!found && !line.empty()) {
      const std::size_t semicolon = line.find(';');
      const std::string_view piece = trim(line.substr(0, semicolon));
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      if (piece.empty()) {
        continue;
      }
      const std::size_t equals = piece.find('=');
      if (trim(piece.substr(0, equals)) != kSessionCookieName) {
        continue;
      }
      // A bare name without "=" counts as an empty value, which passes the value rules and gives
      // an empty token.
      const std::string_view raw =
          equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      // A refused value leaves `found` empty, so the search goes on to the next cookie of that
      // name.
      found = cookieValue(raw);
    }
  });
  return found;
}

std::optional<std::string_view> presentedSession(http::Response& w, const http::Request& r) {
  std::optional<std::string_view> token = sessionCookie(r);
  if (!token) {
    writeError(w, 401, messages::kNotLoggedIn);
  }
  return token;
}

bool admitted(http::Response& w, const http::Request& r, const Result<domain::Account>& account,
              bool secure) {
  if (account) {
    return true;
  }
  if (account.error().Is(ErrNotFound())) {
    // No such session, or its account is gone: it is no use to this browser any more.
    clearSessionCookie(w, secure);
    writeError(w, 401, messages::kSessionExpired);
    return false;
  }
  // The store could not be asked: the session may be fine once it is back.
  logStoreFailure(r, "find session account", account.error());
  writeError(w, 500, messages::kAccountUnavailable);
  return false;
}

}  // namespace qora::httpapi
