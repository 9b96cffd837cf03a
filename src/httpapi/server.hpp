#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip_range.hpp"
#include "http/handler.hpp"
#include "http/settings.hpp"
#include "httpapi/account_store.hpp"
#include "httpapi/login_throttle.hpp"
#include "metrics/registry.hpp"

namespace qora::httpapi {

// The readiness probe: success or the reason the service is not ready.
using Readiness = std::function<Task<Error>(Context& ctx)>;

struct Options {
  std::vector<std::string> CORSOrigins;
  httpapi::Readiness Readiness;
  // When set and true, the instance is draining before its stop: /readyz says no at once,
  // without asking the backing services. Must outlive the server.
  const std::atomic<bool>* Draining = nullptr;
  // When set, the five account routes exist under /v1. Must outlive the server.
  AccountStore* Accounts = nullptr;
  bool SecureCookie = false;
  // When set, registrations and logins are throttled by it. Must outlive the server.
  LoginThrottle* Throttle = nullptr;
  // Proxies whose X-Forwarded-For names the client that logins count for.
  std::vector<IpRange> TrustedProxies{};
  // When set, requests and account events are recorded here. Must outlive the server.
  metrics::Registry* Metrics = nullptr;
  // One record per answered request, and the request's ID on its ERROR records.
  bool AccessLog = false;
};

class Server {
 public:
  // The root handler: the router wrapped in the middleware chain.
  http::Handler Handler() const { return handler_; }
  // For the HTTP server's settings: the access log, or nothing when it is off.
  http::AnswerObserver AnswerLog() const { return answerLog_; }

 private:
  friend Server newServer(Options options, std::chrono::nanoseconds requestTimeout);
  Server(http::Handler handler, http::AnswerObserver answerLog)
      : handler_(std::move(handler)), answerLog_(std::move(answerLog)) {}
  http::Handler handler_;
  http::AnswerObserver answerLog_;
};

// Builds the whole HTTP layer; opens no socket and starts nothing.
Server NewWithOptions(Options options);

// As NewWithOptions, with another request deadline than the 15 s of production (for tests).
Server newServer(Options options, std::chrono::nanoseconds requestTimeout);

}  // namespace qora::httpapi
