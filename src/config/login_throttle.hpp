#pragma once

#include <vector>

#include "base/error.hpp"
#include "base/ip_range.hpp"
#include "base/rate_rule.hpp"
#include "config/environment.hpp"

namespace qora::config {

// QORA_LOGIN_THROTTLE and the limits it enforces, with the defaults an operator gets from "on".
struct LoginThrottle {
  bool on = false;
  RateRule perAddress{25, std::chrono::seconds(300)};  // every attempt from one address
  RateRule perPair{5, std::chrono::seconds(900)};      // failures on one account from one address
  // Failures on one account that pass unhindered; then the first wait, doubled at each further
  // failure.
  RateRule perAccount{10, std::chrono::seconds(60)};
  // Proxies whose X-Forwarded-For is believed.
  std::vector<IpRange> trustedProxies;
};

// Reads QORA_LOGIN_THROTTLE ("on", "off" or empty), QORA_LOGIN_THROTTLE_ADDRESS,
// QORA_LOGIN_THROTTLE_PAIR, QORA_LOGIN_THROTTLE_ACCOUNT ("count/seconds") and
// QORA_TRUSTED_PROXIES (addresses or CIDR ranges, comma-separated); the error names the first
// one that is malformed.
Result<LoginThrottle> loadLoginThrottle(const Lookup& lookup);

}  // namespace qora::config
