#include "support/secrets.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/json_writer.hpp"
#include "http/uri_chars.hpp"

namespace qora::support {

namespace {

// Shorter values turn up by chance ("pw" in any hex digest).
constexpr std::size_t kMinimumLength = 6;

std::mutex recordedMutex;
std::set<std::string>& recorded() {
  static std::set<std::string> forms;
  return forms;
}

using http::hexValue;

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The JSON string form without its quotes.
std::string jsonEscaped(std::string_view text, JsonEscaping escaping) {
  std::string quoted;
  appendJsonString(quoted, text, escaping);
  return quoted.substr(1, quoted.size() - 2);
}

// The password of "scheme://user:password@host...", or "" when there is none.
std::string urlPassword(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return {};
  }
  const std::string_view rest = url.substr(schemeEnd + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view userInfo = authority.substr(0, at);
  const std::size_t colon = userInfo.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(userInfo.substr(colon + 1));
}

}  // namespace

void recordSecret(std::string_view value) {
  const std::string decoded = percentDecoded(value);
  const std::lock_guard lock(recordedMutex);
  for (const std::string& plain : {std::string(value), decoded}) {
    for (const std::string& form : {plain, jsonEscaped(plain, JsonEscaping::kHtmlSafe),
                                    jsonEscaped(plain, JsonEscaping::kPlain)}) {
      if (form.size() >= kMinimumLength) {
        recorded().insert(form);
      }
    }
  }
}

void recordSecretsOf(const std::map<std::string, std::string>& environment) {
  constexpr std::string_view kPasswordSuffix = "PASSWORD";
  for (const auto& [name, value] : environment) {
    if (name.ends_with(kPasswordSuffix)) {
      recordSecret(value);
    }
    if (const std::string password = urlPassword(value); !password.empty()) {
      recordSecret(password);
    }
  }
}

std::vector<std::string> secretsIn(std::string_view text) {
  const std::lock_guard lock(recordedMutex);
  std::vector<std::string> found;
  std::copy_if(recorded().begin(), recorded().end(), std::back_inserter(found),
               [text](const std::string& form) { return text.find(form) != std::string::npos; });
  return found;
}

std::string masked(std::string_view secret) {
  return std::string(secret.substr(0, 2)) + "… (" + std::to_string(secret.size()) + " bytes)";
}

}  // namespace qora::support
