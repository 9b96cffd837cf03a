#include "config/drain_seconds.hpp"

#include <string>

#include "base/text.hpp"

namespace qora::config {

namespace {
constexpr std::string_view kBadDrain =
    "QORA_DRAIN_SECONDS must be a whole number of seconds from 0 to 300";
}  // namespace

Result<std::chrono::seconds> parseDrainSeconds(std::string_view text) {
  const std::optional<std::uint64_t> seconds =
      parseDecimal(text, static_cast<std::uint64_t>(kMaxDrain.count()));
  if (!seconds) {
    return Error::New(std::string(kBadDrain));
  }
  return std::chrono::seconds(*seconds);
}

}  // namespace qora::config
