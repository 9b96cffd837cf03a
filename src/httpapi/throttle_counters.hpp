#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/rate_rule.hpp"

namespace qora::httpapi {

// An account's waits grow up to this, and its failures are forgotten this long after the last.
inline constexpr std::chrono::seconds kLongestAccountWait{3'600};
inline constexpr std::chrono::seconds kAccountMemory{86'400};

// The limits on logins and registrations.
struct ThrottleLimits {
  RateRule perAddress;  // every attempt from one client address
  RateRule perPair;     // failed logins on one account from one client address
  // `count` failed logins on one account pass unhindered; after that each one waits `window`,
  // doubled at every further failure, up to kLongestAccountWait.
  RateRule perAccount;
};

// The rules, in the order they are asked.
enum class ThrottleRule : std::uint8_t { kAddress, kAccount, kPair };

// The counters behind the limits, in a store that every instance shares. Safe for concurrent
// use; every operation takes the request's context first.
class ThrottleCounters {
 public:
  struct Attempt {
    std::string_view address;  // the client, as clientKey() names it
    std::string_view email;    // normalised; empty for a registration
  };
  struct Verdict {
    bool refused = false;
    ThrottleRule rule = ThrottleRule::kAddress;  // the rule that refused
    std::chrono::seconds retryAfter{0};
  };

  // Refuses when a rule's limit is reached. Otherwise counts the attempt, and for a login
  // a failure too, until settle() takes it back: attempts that run at the same time cannot
  // slip past a limit together.
  virtual Task<Result<Verdict>> admit(Context& ctx, Attempt attempt,
                                      const ThrottleLimits& limits) = 0;
  // A counted login that succeeded clears its pair's failures and takes back its own; one that
  // ended without a verdict on the password takes back its own only.
  virtual Task<Error> settle(Context& ctx, Attempt attempt, bool succeeded) = 0;

 protected:
  ~ThrottleCounters() = default;
};

}  // namespace qora::httpapi
