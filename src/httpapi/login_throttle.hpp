#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "httpapi/api_metrics.hpp"
#include "httpapi/throttle_counters.hpp"

namespace qora::httpapi {

// The throttle of the credential routes.
class LoginThrottle {
 public:
  LoginThrottle(ThrottleCounters& counters, ThrottleLimits limits, ThrottleMetrics metrics);

  // What admit() counted, for settle().
  struct Ticket {
    std::string address;
    std::string email;
    bool counted = false;
  };

  // Answers 429 and returns false when a rule refuses the attempt of `client` on `email`
  // (empty for a registration); otherwise returns true. When the counters cannot be asked, the
  // attempt goes through, and the log says so once.
  Task<bool> admit(http::Response& w, http::Request& r, std::string_view client,
                   std::string_view email, Ticket& ticket);
  // After a counted login has been answered with `status`.
  Task<void> settle(Context& ctx, const Ticket& ticket, int status);

 private:
  ThrottleCounters& counters_;
  const ThrottleLimits limits_;
  const ThrottleMetrics metrics_;
  std::atomic<bool> unavailable_{false};  // the last attempt to ask failed, and was logged
};

}  // namespace qora::httpapi
