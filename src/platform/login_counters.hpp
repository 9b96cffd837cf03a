#pragma once

#include "httpapi/throttle_counters.hpp"
#include "platform/redis/client.hpp"

namespace qora::platform {

// The throttle's counters in the sessions' Redis, each rule's on keys of its own that expire
// with its window, each change one script so that every instance sees one count:
//   qora:throttle:address:<client>               attempts in the current window
//   qora:throttle:account:<sha-256 of e-mail>    hash: failures, last (ms)
//   qora:throttle:pair:<sha-256 of e-mail>:<client>  failures in the current window
// E-mail addresses are stored only as digests.
class LoginCounters final : public httpapi::ThrottleCounters {
 public:
  explicit LoginCounters(redis::Client& redis) : redis_(redis) {}

  Task<Result<Verdict>> admit(Context& ctx, Attempt attempt,
                              const httpapi::ThrottleLimits& limits) override;
  Task<Error> settle(Context& ctx, Attempt attempt, bool succeeded) override;

 private:
  redis::Client& redis_;
};

}  // namespace qora::platform
