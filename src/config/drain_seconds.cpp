#include "config/drain_seconds.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace qora::config {

namespace {
constexpr std::string_view kBadDrain =
    "QORA_DRAIN_SECONDS must be a whole number of seconds from 0 to 300";
}  // namespace

Result<std::chrono::seconds> parseDrainSeconds(std::string_view text) {
  // from_chars alone would take a leading minus sign.
  const bool digitsOnly = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  unsigned long value = 0;
  if (!digitsOnly ||
      std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc() ||
      value > static_cast<unsigned long>(kMaxDrain.count())) {
    return Error::New(std::string(kBadDrain));
  }
  return std::chrono::seconds(value);
}

}  // namespace qora::config
