#pragma once

#include <atomic>

#include "http/handler.hpp"
#include "httpapi/server.hpp"

namespace qora::httpapi {

// GET /healthz: always {"status":"ok"}; touches nothing else.
http::Handler livenessProbe();
// GET /readyz: {"status":"ready"}, or 503 {"status":"not_ready"} with the reason only logged;
// always the latter while `draining` (when given) is true. Requests that ask at once share one
// check, and one that finished less than 100 ms ago answers new ones.
http::Handler readinessProbe(Readiness readiness, const std::atomic<bool>* draining);

}  // namespace qora::httpapi
