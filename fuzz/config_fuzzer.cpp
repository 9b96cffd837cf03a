// Configuration loading with the variables' values taken from the input, split at NUL bytes
// (which no environment value can hold) in the order below; variables past the last piece are
// unset.
//
// Checked on success: the text settings are non-empty and free of surrounding white space, the
// public URL uses http or https (https in production), production has a Redis password that is
// not blank, the Redis password is kept exactly as set, and the CORS origins are non-empty,
// trimmed and free of commas. On failure: the message does not quote the database URL.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "config/config.hpp"

namespace {

constexpr std::array<std::string_view, 7> kVariables = {
    "QORA_ENV",        "QORA_HTTP_ADDR",      "QORA_PUBLIC_URL",   "QORA_DATABASE_URL",
    "QORA_REDIS_ADDR", "QORA_REDIS_PASSWORD", "QORA_CORS_ORIGINS",
};

bool isTrimmedText(std::string_view text) {
  return !text.empty() && qora::trimSpace(text) == text;
}

void check(bool property) {
  if (!property) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qora;
  std::array<std::optional<std::string_view>, kVariables.size()> values;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i < values.size() && !input.empty(); ++i) {
    const std::size_t end = input.find('\0');
    values[i] = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const config::Lookup lookup = [&values](std::string_view name) {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (kVariables[i] == name) {
        return values[i];
      }
    }
    return std::optional<std::string_view>();
  };

  const Result<config::Config> loaded = config::Load(lookup);
  if (!loaded) {
    const std::string_view databaseURL = trimSpace(values[3].value_or(""));
    check(databaseURL.find("://") == std::string_view::npos ||
          loaded.error().message().find(databaseURL) == std::string::npos);
    return 0;
  }
  const config::Config& c = *loaded;
  for (const std::string& text :
       {c.Environment, c.HTTPAddr, c.PublicURL, c.DatabaseURL, c.RedisAddr}) {
    check(isTrimmedText(text));
  }
  check(c.PublicURL.starts_with("https://") ||
        (!c.production() && c.PublicURL.starts_with("http://")));
  check(!c.production() || !trimSpace(c.RedisPassword).empty());
  check(c.RedisPassword == values[5].value_or(""));
  for (const std::string& origin : c.CORSOrigins) {
    check(isTrimmedText(origin) && origin.find(',') == std::string::npos);
  }
  return 0;
}
