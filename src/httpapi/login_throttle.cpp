/*
 * Asks the shared counters whether a credential request may proceed, and later reports how it
 * ended. admit() fills a Ticket that the caller hands to settle() once the status is known; its
 * counted flag decides whether there is anything to settle. A refusal is answered in full here, so
 * the caller must stop when admit() yields false. Both methods share unavailable_, which limits
 * the log to changes between reachable and unreachable counters.
 */
#include "httpapi/login_throttle.hpp"

#include "base/log.hpp"
#include "http/request.hpp"
#include "httpapi/messages.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

namespace {

struct Policy {
  std::string_view name;
  RateRule rule;
};

// The account rule takes only its count from `limits`; its window is kAccountMemory. The return
// after the switch covers a value outside the enumerators.
Policy policyOf(ThrottleRule rule, const ThrottleLimits& limits) {
  switch (rule) {
    case ThrottleRule::kAddress:
      return {"address", limits.perAddress};
    case ThrottleRule::kAccount:
      return {"account", {limits.perAccount.count, kAccountMemory}};
    case ThrottleRule::kPair:
      return {"pair", limits.perPair};
  }
  return {"address", limits.perAddress};
}

// 429 with the wait in Retry-After and the refusing rule in the RateLimit fields.
void refuse(http::Response& w, const ThrottleCounters::Verdict& verdict,
            const ThrottleLimits& limits) {
  const Policy policy = policyOf(verdict.rule, limits);
  // A wait of 0 is raised to 1, so that no client is told to retry at once.
  const std::string wait = std::to_string(std::max<std::int64_t>(1, verdict.retryAfter.count()));
  std::string quoted;
  quoted.append("\"").append(policy.name).append("\"");
  std::string limit = quoted;
  limit.append(";q=").append(std::to_string(policy.rule.count));
  limit.append(";w=").append(std::to_string(policy.rule.window.count()));
  // Under the address rule, a count of 20, a window of 60 and a wait of 5 give "address";q=20;w=60
  // and "address";r=0;t=5.
  std::string state = quoted;
  state.append(";r=0;t=").append(wait);
  w.header().set("Retry-After", wait);
  w.header().set("RateLimit-Policy", limit);
  w.header().set("RateLimit", state);
  writeError(w, 429, messages::kTooManyAttempts);
}

}  // namespace

LoginThrottle::LoginThrottle(ThrottleCounters& counters, ThrottleLimits limits,
                             ThrottleMetrics metrics)
    : counters_(counters), limits_(limits), metrics_(std::move(metrics)) {}

Task<bool> LoginThrottle::admit(http::Response& w, http::Request& r, std::string_view client,
                                std::string_view email, Ticket& ticket) {
  // The ticket owns copies, so settle() does not depend on the views passed in here.
  ticket.address = client;
  ticket.email = email;
  const Result<ThrottleCounters::Verdict> verdict =
      co_await counters_.admit(r.context(), {ticket.address, ticket.email}, limits_);
  if (!verdict) {
    // A login that cannot reach Redis fails anyway, when it creates its session.
    if (!unavailable_.exchange(true)) {
      log::warn("login throttle unavailable: attempts go through uncounted",
                {{"error", verdict.error()}});
    }
    co_return true;
  }
  // A plain load first: the flag is nearly always clear, and every loop reads it.
  if (unavailable_.load(std::memory_order_relaxed) && unavailable_.exchange(false)) {
    log::info("login throttle available again");
  }
  if (verdict->refused) {
    metrics_.refusals[static_cast<std::size_t>(verdict->rule)].add();
    refuse(w, *verdict, limits_);
    co_return false;
  }
  // Left unset on the earlier returns, so settle() skips refused and uncounted attempts as well as
  // registrations.
  ticket.counted = !email.empty();
  co_return true;
}

Task<void> LoginThrottle::settle(Context& ctx, const Ticket& ticket, int status) {
  // A wrong password stays counted as the failure it was counted as.
  if (!ticket.counted || status == 401) {
    co_return;
  }
  // The last argument is true for 200 alone; a 500, for example, is settled with false.
  const Error settled =
      co_await counters_.settle(ctx, {ticket.address, ticket.email}, status == 200);
  if (settled && !unavailable_.exchange(true)) {
    log::warn("login throttle unavailable: attempts go through uncounted", {{"error", settled}});
  }
}

}  // namespace qora::httpapi
