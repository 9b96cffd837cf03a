/*
 * Takes the path out of a request-target and turns it into the text that routes are matched
 * against. targetPath returns a view into the target, still encoded; routingPath decodes such a
 * path only when encoding the result again gives back the same text. That comparison ties
 * unescapePath and escapePath together: a change to the characters keptInPath accepts also changes
 * which paths are routed in decoded form.
 */
#include "http/target.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "http/uri_chars.hpp"

namespace qora::http {

namespace {

bool keptInPath(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) {
    return true;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string_view beforeQuery(std::string_view s) {
  return s.substr(0, s.find('?'));
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) {
    return 0;
  }
  std::size_t i = 1;
  while (i < s.size() &&
         (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return (i < s.size() && s[i] == ':') ? i : 0;
}

}  // namespace

std::optional<std::string_view> targetPath(std::string_view method, std::string_view target) {
  if (target.empty() || hasControlOrSpace(target)) {
    return std::nullopt;
  }
  if (target[0] == '/') {
    return beforeQuery(target);
  }
  if (target == "*") {
    return target;
  }
  if (method == "CONNECT") {
    return std::string_view();
  }
  const std::size_t scheme = schemeLength(target);
  if (scheme == 0) {
    return std::nullopt;
  }
  std::string_view rest = beforeQuery(target.substr(scheme + 1));
  if (rest.substr(0, 2) != "//") {
    return rest.empty() || rest[0] != '/' ? std::string_view() : rest;  // opaque or path
  }
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must still be inside the text; a path ending in "%4" is refused.
    if (i + 2 >= raw.size()) {
      return std::nullopt;
    }
    const int high = hexValue(raw[i + 1]);
    const int low = hexValue(raw[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // "%2F" gives 2 * 16 + 15 = 47, the slash. A "+" is not an escape and stays as it is.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (keptInPath(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: a space, 0x20, becomes "%20".
      out.push_back(kUpperHexDigits[u >> 4]);
      out.push_back(kUpperHexDigits[u & 0xF]);
    }
  }
  return out;
}

// The result may point into rawPath or into scratch, so both must stay alive and unchanged while
// it is used.
std::optional<std::string_view> routingPath(std::string_view rawPath, std::string& scratch) {
  if (rawPath.empty()) {
    return std::string_view("/");
  }
  if (rawPath.find('%') == std::string_view::npos) {
    return rawPath;  // nothing to decode: decoded and raw forms are the same text
  }
  std::optional<std::string> decoded = unescapePath(rawPath);
  if (!decoded) {
    return std::nullopt;
  }
  // "/a%20b" decodes to "/a b" and encodes back to the same text, so the decoded form is used.
  // "/a%2Fb" decodes to "/a/b", which encodes to "/a/b", so the raw path is kept and the encoded
  // slash does not become a separator. Lower-case hex digits such as "%c3" also keep the path raw.
  if (escapePath(*decoded) != rawPath) {
    return rawPath;
  }
  scratch = std::move(*decoded);
  return std::string_view(scratch);
}

}  // namespace qora::http
