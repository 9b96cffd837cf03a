#include "httpapi/probes.hpp"

#include "base/log.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

namespace {

Task<void> answered() {
  co_return;
}

Task<void> checkReadiness(const Readiness& readiness, http::Response& w, http::Request& r) {
  const Error failure = co_await readiness(r.context());
  if (failure) {
    log::warn("readiness check failed", {{"error", failure}});
    writeJSON(w, 503, StatusEnvelope{"not_ready"});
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

http::Handler readinessProbe(Readiness readiness) {
  return [readiness = std::move(readiness)](http::Response& w, http::Request& r) {
    return checkReadiness(readiness, w, r);
  };
}

}  // namespace qora::httpapi
