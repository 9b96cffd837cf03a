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
  layout.queryStart = url.find('?', hostStart);
  return layout;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  const auto encoded = urls::make_pct_string_view(text);
  if (!encoded) {
    return std::nullopt;
  }
  return encoded->decode();
}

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

std::vector<std::string> passwordsIn(std::string_view url) {
  std::vector<std::string> found;
  const auto addSpellings = [&found](std::string_view raw) {
    if (raw.empty()) {
      return;
    }
    found.emplace_back(raw);
    if (auto decoded = percentDecoded(raw); decoded && *decoded != raw) {
      found.push_back(std::move(*decoded));
    }
  };
  const auto layout = layoutOf(url);
  if (!layout) {
    return found;
  }
  if (const std::size_t colon = layout->userinfo.find(':'); colon != std::string_view::npos) {
    addSpellings(layout->userinfo.substr(colon + 1));
  }
  if (layout->queryStart != std::string_view::npos) {
    forEachParam(url.substr(layout->queryStart + 1),
                 [&](std::string_view, std::string_view name, std::string_view value) {
                   if (percentDecoded(name) == "password") {
                     addSpellings(value);
                   }
                 });
  }
  return found;
}

}  // namespace qora::pg
