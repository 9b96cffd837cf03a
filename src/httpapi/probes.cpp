/*
 * Answers liveness and readiness probes with a small JSON status. Liveness replies at once, while
 * readiness first looks at the draining flag and then awaits the supplied check.
 */
#include "httpapi/probes.hpp"

#include "base/log.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

namespace {

Task<void> answered() {
  co_return;
}

void notReady(http::Response& w, const Error& reason) {
  // The reason goes to the log only; the client sees just "not_ready".
  log::warn("readiness check failed", {{"error", reason}});
  writeJSON(w, 503, StatusEnvelope{"not_ready"});
}

Task<void> checkReadiness(const Readiness& readiness, const std::atomic<bool>* draining,
                          http::Response& w, http::Request& r) {
  // A draining instance asks load balancers to stop sending, whatever the services say.
  if (draining != nullptr && draining->load(std::memory_order_relaxed)) {
    notReady(w, Error::New("draining before shutdown"));
    co_return;
  }
  const Error failure = co_await readiness(r.context());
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
  return [readiness = std::move(readiness), draining](http::Response& w, http::Request& r) {
    // The task refers to the closure's own `readiness`, so the handler must outlive the tasks it
    // starts.
    return checkReadiness(readiness, draining, w, r);
  };
}

}  // namespace qora::httpapi
