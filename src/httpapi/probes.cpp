#include "httpapi/probes.hpp"

#include "base/log.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/shared_readiness.hpp"

namespace qora::httpapi {

namespace {

// Well under the load balancers' check interval (500 ms in deploy/haproxy.cfg): a probe's
// answer is never older than that, and a flood of probes costs a check every 100 ms at most.
constexpr std::chrono::milliseconds kFreshReadiness{100};

void notReady(http::Response& w, const Error& reason) {
  // The reason goes to the log only; the client sees just "not_ready".
  log::warn("readiness check failed", {{"error", reason}});
  writeJSON(w, 503, StatusEnvelope{"not_ready"});
}

Task<void> checkReadiness(SharedReadiness& readiness, const std::atomic<bool>* draining,
                          http::Response& w) {
  // A draining instance asks load balancers to stop sending, whatever the services say.
  if (draining != nullptr && draining->load(std::memory_order_relaxed)) {
    notReady(w, Error::New("draining before shutdown"));
    co_return;
  }
  const Error failure = co_await readiness.check();
  if (failure) {
    notReady(w, failure);
    co_return;
  }
  writeJSON(w, 200, StatusEnvelope{"ready"});
}

}  // namespace

http::Handler livenessProbe() {
  return [](http::Response& w, http::Request&) {
    writeJSON(w, 200, StatusEnvelope{"ok"});
    return answered();
  };
}

http::Handler readinessProbe(Readiness readiness, const std::atomic<bool>* draining) {
  auto shared = std::make_shared<SharedReadiness>(std::move(readiness), kFreshReadiness);
  // Handlers forward to a named coroutine instead of being one: a coroutine lambda's frame
  // would reach its captures through the closure, which may go before the frame does.
  return [shared, draining](http::Response& w, http::Request&) {
    return checkReadiness(*shared, draining, w);
  };
}

}  // namespace qora::httpapi
