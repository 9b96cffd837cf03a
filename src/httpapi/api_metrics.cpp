/*
 * Defines the HTTP API's metrics and turns request properties into label positions. define()
 * registers each family with its label values in a fixed order, and recording then addresses a
 * series by index alone. The label lists, the index lookups and the arrays of counters therefore
 * have to keep the same order. Methods, routes and statuses outside the lists share a catch-all
 * label, which bounds the number of series.
 */
#include "httpapi/api_metrics.hpp"

#include <algorithm>

#include "http/target.hpp"
#include "httpapi/router.hpp"

namespace qora::httpapi {

namespace {

// The method label: the nine standard methods, anything else as "other".
const std::vector<std::string> kMethods = {"GET",    "HEAD",    "POST",    "PUT",   "PATCH",
                                           "DELETE", "CONNECT", "OPTIONS", "TRACE", "other"};
// Every status the chain answers; "other" would mean a handler answered something new.
const std::vector<std::string> kCodes = {"200", "201", "204", "400", "401", "403", "404",
                                         "405", "409", "429", "500", "503", "504", "other"};

// The search stops before "other", so a miss yields exactly that label's index: "GET" gives 0,
// "DELETE" 5, an unknown method 9. Case matters: "get" counts as "other".
std::size_t methodIndex(std::string_view method) {
  const auto found =
      std::find(kMethods.begin(), std::prev(kMethods.end()), method) - kMethods.begin();
  return static_cast<std::size_t>(found);
}

}  // namespace

RequestMetrics RequestMetrics::define(metrics::Registry& registry,
                                      std::vector<std::string> routes) {
  RequestMetrics made;
  // Stored before "unmatched" is appended: routes_ holds real paths only, while the label list has
  // one more. With two routes the labels are 0 and 1, and 2 is "unmatched".
  made.routes_ = routes;
  routes.emplace_back("unmatched");
  made.requests_ = registry.counters(
      "qora_http_requests_total",
      "Requests answered, by method, route (the registered path, or unmatched) and status.",
      {{"method", kMethods}, {"route", routes}, {"code", kCodes}}, metrics::Shown::kRecorded);
  made.durations_ =
      registry.histograms("qora_http_request_duration_seconds",
                          "Time from the request's header to its answer, by method and route.",
                          {{"method", kMethods}, {"route", routes}}, metrics::Shown::kRecorded);
  made.inFlight =
      registry.gauge("qora_http_requests_in_flight", "Requests being handled right now.");
  const std::size_t other = kCodes.size() - 1;
  // Every slot starts as "other" (13), then the known codes overwrite theirs: slot 200 gets 0,
  // slot 504 gets 12.
  made.codeIndex_.fill(static_cast<std::uint8_t>(other));
  // Leaves out the last entry, since std::stoi would throw on "other". A code added to the list
  // must be below 600 to fit the table.
  for (std::size_t i = 0; i < other; ++i) {
    made.codeIndex_[static_cast<std::size_t>(std::stoi(kCodes[i]))] = static_cast<std::uint8_t>(i);
  }
  return made;
}

std::size_t RequestMetrics::routeOf(std::string_view rawPath) const {
  return routeIndex(routes_, rawPath);
}

void RequestMetrics::record(std::string_view method, std::size_t route, int status,
                            std::chrono::nanoseconds took) const {
  const std::size_t methodLabel = methodIndex(method);
  // The bounds check keeps a negative status or one from 600 up from indexing outside the table. A
  // status in range but not listed, such as 418, finds "other" in its slot.
  const std::size_t code = status >= 0 && static_cast<std::size_t>(status) < codeIndex_.size()
                               ? codeIndex_[static_cast<std::size_t>(status)]
                               : kCodes.size() - 1;
  // The indexes go in the order of the labels in define(): method, route, code.
  requests_.at(methodLabel, route, code).add();
  durations_.at(methodLabel, route).observe(took);
}

AccountMetrics AccountMetrics::define(metrics::Registry& registry) {
  const metrics::Family<metrics::Counter> logins = registry.counters(
      "qora_logins_total", "Login attempts by outcome.",
      {{"result", {"success", "wrong_credentials", "invalid_request", "unavailable"}}});
  const metrics::Family<metrics::Counter> registrations =
      registry.counters("qora_registrations_total", "Registration attempts by outcome.",
                        {{"result", {"created", "taken", "invalid_request", "unavailable"}}});
  // The positions follow the result names above: logins.at(1) is "wrong_credentials". Reordering
  // the names alone would count outcomes under the wrong label.
  return {
      .logins = {logins.at(0), logins.at(1), logins.at(2), logins.at(3)},
      .registrations = {registrations.at(0), registrations.at(1), registrations.at(2),
                        registrations.at(3)},
      .sessionsCreated = registry.counter("qora_sessions_created_total",
                                          "Sessions stored by a registration or a login."),
      .logouts = registry.counter("qora_logouts_total", "Logout requests answered."),
      .hashing =
          {
              .queueLength =
                  registry.gauge("qora_password_hash_queue_length",
                                 "Password hashes and comparisons waiting for a worker thread."),
              .hashTime =
                  registry.histogram("qora_password_hash_seconds",
                                     "Time a worker spent on one password hash or comparison."),
              .waitTime = registry.histogram(
                  "qora_password_hash_wait_seconds",
                  "Time a password hash or comparison waited for a worker thread."),
          },
  };
}

ThrottleMetrics ThrottleMetrics::define(metrics::Registry& registry) {
  const metrics::Family<metrics::Counter> refusals =
      registry.counters("qora_login_throttled_total",
                        "Logins and registrations refused with 429, by the rule that refused them.",
                        {{"rule", {"address", "account", "pair"}}});
  // Index 0 is "address", 1 "account" and 2 "pair"; code that counts a refusal must use the same
  // positions.
  return {.refusals = {refusals.at(0), refusals.at(1), refusals.at(2)}};
}

}  // namespace qora::httpapi
