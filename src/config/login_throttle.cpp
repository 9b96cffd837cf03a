#include "config/login_throttle.hpp"

#include <string>

#include "base/text.hpp"
#include "config/split_csv.hpp"

namespace qora::config {

namespace {

constexpr std::string_view kBadProxies =
    "QORA_TRUSTED_PROXIES must list IP addresses or CIDR ranges";
// A count or a window beyond a day would mean no limit, or one nobody could wait out.
constexpr std::uint64_t kMaxCount = 1'000'000;
constexpr std::uint64_t kMaxSeconds = 86'400;

// "count/seconds", both from 1; nullopt otherwise.
std::optional<RateRule> parseRateRule(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> count = parseDecimal(text.substr(0, slash), kMaxCount);
  const std::optional<std::uint64_t> seconds = parseDecimal(text.substr(slash + 1), kMaxSeconds);
  if (!count || !seconds || *count == 0 || *seconds == 0) {
    return std::nullopt;
  }
  return RateRule{static_cast<std::uint32_t>(*count), std::chrono::seconds(*seconds)};
}

Error readRule(const Lookup& lookup, std::string_view name, RateRule& rule) {
  const std::string text = env(lookup, name, "");
  if (text.empty()) {
    return {};
  }
  const std::optional<RateRule> parsed = parseRateRule(text);
  if (!parsed) {
    return Error::New(std::string(name) + " must be count/seconds, both whole numbers from 1");
  }
  rule = *parsed;
  return {};
}

}  // namespace

Result<LoginThrottle> loadLoginThrottle(const Lookup& lookup) {
  LoginThrottle throttle;
  const Result<bool> on = onOff(lookup, "QORA_LOGIN_THROTTLE");
  if (!on) {
    return on.error();
  }
  throttle.on = *on;
  if (Error bad = readRule(lookup, "QORA_LOGIN_THROTTLE_ADDRESS", throttle.perAddress)) {
    return bad;
  }
  if (Error bad = readRule(lookup, "QORA_LOGIN_THROTTLE_PAIR", throttle.perPair)) {
    return bad;
  }
  if (Error bad = readRule(lookup, "QORA_LOGIN_THROTTLE_ACCOUNT", throttle.perAccount)) {
    return bad;
  }
  for (const std::string& entry : splitCSV(env(lookup, "QORA_TRUSTED_PROXIES", ""))) {
    const std::optional<IpRange> range = IpRange::parse(entry);
    if (!range) {
      return Error::New(std::string(kBadProxies));
    }
    throttle.trustedProxies.push_back(*range);
  }
  return throttle;
}

}  // namespace qora::config
