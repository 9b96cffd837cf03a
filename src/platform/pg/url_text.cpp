/*
 * Cuts a postgres URL into pieces by searching for its separators, either to take chosen query
 * parameters out of it or to list the texts that would show its password, each paired with a
 * masked form. Both uses start from layoutOf(), which finds the user information and the query,
 * and walk the query with forEachParam(). The pieces passed between these helpers are views into
 * the caller's URL and are valid only while that text lives.
 */
#include "platform/pg/url_text.hpp"

#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <optional>

namespace qora::pg {

namespace {

namespace urls = boost::urls;

struct Layout {
  std::string_view userinfo;  // empty when there is none
  std::size_t queryStart;     // index of "?", or npos
};

// `lower` must already be in lower case, since only `text` is folded. The cast keeps a byte above
// 127 from reaching std::tolower as a negative number, which is undefined behaviour.
bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) {
      return false;
    }
  }
  return true;
}

std::optional<Layout> layoutOf(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = url.substr(0, schemeEnd);
  if (!equalsLower(scheme, "postgres") && !equalsLower(scheme, "postgresql")) {
    return std::nullopt;
  }
  const std::size_t authority = schemeEnd + 3;
  std::size_t at = authority;
  while (at < url.size() && url[at] != '@' && url[at] != '/') {
    ++at;
  }
  Layout layout{{}, std::string_view::npos};
  std::size_t hostStart = authority;
  if (at < url.size() && url[at] == '@') {
    layout.userinfo = url.substr(authority, at - authority);
    hostStart = at + 1;
  }
  // Searching from the host onwards keeps a "?" inside the password from being taken for the start
  // of the query.
  layout.queryStart = url.find('?', hostStart);
  return layout;
}

// Gives nothing for a broken escape such as "%4" or "%zz". A "+" stays a plus sign.
std::optional<std::string> percentDecoded(std::string_view text) {
  const auto encoded = urls::make_pct_string_view(text);
  if (!encoded) {
    return std::nullopt;
  }
  return encoded->decode();
}

// For "a=1&b" this calls f("a=1", "a", "1") and then f("b", "b", ""). An empty piece between two
// "&" is passed on too, but a trailing "&" adds no call.
template <class F>
void forEachParam(std::string_view query, F f) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view param = query.substr(0, end);
    const std::size_t equals = param.find('=');
    f(param, param.substr(0, equals),
      equals == std::string_view::npos ? std::string_view() : param.substr(equals + 1));
    if (end == std::string_view::npos) {
      break;
    }
    query.remove_prefix(end + 1);
  }
}

}  // namespace

Result<SplitURL> takeQueryParams(std::string_view url, bool (*taken)(std::string_view name)) {
  const auto layout = layoutOf(url);
  if (!layout || layout->queryStart == std::string_view::npos) {
    return SplitURL{std::string(url), {}};
  }
  SplitURL split{std::string(url.substr(0, layout->queryStart)), {}};
  std::string kept;
  Error failure;
  forEachParam(url.substr(layout->queryStart + 1),
               [&](std::string_view param, std::string_view rawName, std::string_view rawValue) {
                 const auto name = percentDecoded(rawName);
                 if (!name || !taken(*name)) {
                   kept.append(kept.empty() ? "" : "&").append(param);
                   return;
                 }
                 auto value = percentDecoded(rawValue);
                 if (!value) {
                   // The callback cannot stop the walk, so the first failure is remembered and
                   // returned after it. The message names the parameter without quoting its value.
                   if (!failure) {
                     failure = Error::New("invalid percent-encoding in the value of " + *name);
                   }
                   return;
                 }
                 split.taken.emplace_back(*name, std::move(*value));
               });
  if (failure) {
    return failure;
  }
  if (!kept.empty()) {
    split.rest.append("?").append(kept);
  }
  return split;
}

std::vector<SecretQuote> passwordQuotes(std::string_view url) {
  std::vector<SecretQuote> quotes;
  const auto layout = layoutOf(url);
  if (!layout) {
    return quotes;
  }
  constexpr std::string_view kMask = SecretMask::kMask;
  std::string maskedURL(url.substr(0, layout->queryStart));
  std::vector<std::string_view> passwords;

  const std::string_view userinfo = layout->userinfo;
  if (const std::size_t colon = userinfo.find(':');
      colon != std::string_view::npos && colon + 1 < userinfo.size()) {
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password = userinfo.substr(colon + 1);
    passwords.push_back(password);
    // `userinfo` is a view into `url`, so the distance between their data pointers is its offset.
    // The same offset holds in maskedURL, which is still an unchanged copy of the start of the URL
    // here.
    const std::size_t start = static_cast<std::size_t>(userinfo.data() - url.data()) + colon + 1;
    maskedURL.replace(start, password.size(), kMask);
    const std::string maskedUserinfo = std::string(user) + ":" + std::string(kMask) + "@";
    quotes.push_back({std::string(userinfo) + "@", maskedUserinfo});
    const auto decodedUser = percentDecoded(user);
    const auto decodedPassword = percentDecoded(password);
    if (decodedUser && decodedPassword) {
      quotes.push_back({*decodedUser + ":" + *decodedPassword + "@",
                        *decodedUser + ":" + std::string(kMask) + "@"});
    }
  }
  if (layout->queryStart != std::string_view::npos) {
    std::string query;
    forEachParam(url.substr(layout->queryStart + 1),
                 [&](std::string_view param, std::string_view name, std::string_view value) {
                   query.append(query.empty() ? "?" : "&");
                   if (percentDecoded(name) != "password" || value.empty()) {
                     query.append(param);
                     return;
                   }
                   passwords.push_back(value);
                   // `value` is the tail of `param`, so cutting its length off leaves the name and
                   // "=" as written: "password=abc" keeps 12 - 3 = 9 characters.
                   const std::string kept(param.substr(0, param.size() - value.size()));
                   query.append(kept).append(kMask);
                   quotes.push_back({std::string(param), kept + std::string(kMask)});
                 });
    maskedURL.append(query);
  }
  quotes.push_back({std::string(url), std::move(maskedURL)});

  // A parameter value quoted on its own, as value checks and percent-decoding errors do.
  for (const std::string_view raw : passwords) {
    // A password "p%40ss" is listed both as it stands and as "p@ss", which makes six quotes with
    // the three prefixes below. One without escapes has a single spelling and makes three.
    std::vector<std::string> spellings{std::string(raw)};
    if (auto decoded = percentDecoded(raw); decoded && *decoded != raw) {
      spellings.push_back(std::move(*decoded));
    }
    for (const std::string& spelling : spellings) {
      for (const std::string_view before : {"value: \"", "value \"", "token: \""}) {
        quotes.push_back({std::string(before) + spelling + "\"",
                          std::string(before) + std::string(kMask) + "\""});
      }
    }
  }
  return quotes;
}

}  // namespace qora::pg
