// Logout and the two overviews.

#include "base/loop.hpp"
#include "httpapi/access_log.hpp"
#include "httpapi/account_routes.hpp"
#include "httpapi/cookie.hpp"
#include "httpapi/messages.hpp"
#include "httpapi/respond.hpp"
#include "httpapi/route_guards.hpp"
#include "httpapi/store_failure.hpp"

namespace qora::httpapi {

namespace {

// Deletes the stored session first and clears the cookie only once that worked. A request without
// a session cookie skips the store and still gets 204.
Task<void> serveLogout(const AccountDeps& deps, http::Response& w, http::Request& r) {
  if (const std::optional<std::string_view> token = sessionCookie(r)) {
    // A session that is already gone is no failure. One the store could not delete still works:
    // the cookie stays, so that the user can log out again.
    const Error failed = co_await deps.store.DeleteSession(r.context(), *token);
    if (failed) {
      logStoreFailure(r, "delete session", failed);
      writeError(w, 500, messages::kAccountUnavailable);
      co_return;
    }
  }
  clearSessionCookie(w, deps.secureCookie);
  w.writeHeader(204);
  // Counts only logouts answered with 204: a store failure has returned before this.
  deps.metrics->logouts.add();
}

Task<void> serveAccountOverview(const AccountDeps& deps, http::Response& w, http::Request& r) {
  // With no token the handler ends here and writes nothing itself; any answer is left to
  // presentedSession().
  const std::optional<std::string_view> token = presentedSession(w, r);
  if (!token) {
    co_return;
  }
  const SessionRead<domain::AccountOverview> read =
      co_await deps.store.OverviewBySession(r.context(), *token);
  // The account is judged before the data. When the session lookup fails, the store's default
  // implementation puts the same error into `data`, so testing that first would answer 500 and log
  // a failed overview.
  if (!admitted(w, r, read.account, deps.secureCookie)) {
    co_return;
  }
  if (!read.data) {
    logRequestError(r, "load account overview", read.data.error());
    writeError(w, 500, messages::kAccountUnavailable);
    co_return;
  }
  writeJSON(w, 200, DataEnvelope<domain::AccountOverview>{*read.data});
}

Task<void> serveAdminOverview(const AccountDeps& deps, http::Response& w, http::Request& r) {
  const std::optional<std::string_view> token = presentedSession(w, r);
  if (!token) {
    co_return;
  }
  const SessionRead<domain::AdminOverview> read =
      co_await deps.store.AdminOverviewBySession(r.context(), *token);
  if (!admitted(w, r, read.account, deps.secureCookie)) {
    co_return;
  }
  // Has to come before the check of `data`: for an account that is no admin the store's default
  // leaves ErrCountersForAdminsOnly() there, which would otherwise turn this 403 into a 500 with
  // an error record. Reading `account` relies on admitted() having returned true.
  if (read.account->Role != "admin") {
    writeError(w, 403, messages::kNotAdministrator);
    co_return;
  }
  if (!read.data) {
    logRequestError(r, "load admin overview", read.data.error());
    writeError(w, 500, messages::kCountersUnavailable);
    co_return;
  }
  writeJSON(w, 200, DataEnvelope<domain::AdminOverview>{*read.data});
}

}  // namespace

http::Handler logoutHandler(AccountDeps deps) {
  return [deps = std::move(deps)](http::Response& w, http::Request& r) {
    // The coroutine holds a reference to the captured `deps`, so the handler must stay alive until
    // the returned task has finished. The same goes for the two overview handlers.
    return serveLogout(deps, w, r);
  };
}

http::Handler accountOverviewHandler(AccountDeps deps) {
  return [deps = std::move(deps)](http::Response& w, http::Request& r) {
    return serveAccountOverview(deps, w, r);
  };
}

http::Handler adminOverviewHandler(AccountDeps deps) {
  return [deps = std::move(deps)](http::Response& w, http::Request& r) {
    return serveAdminOverview(deps, w, r);
  };
}

void mountAccountRoutes(Router& router, AccountStore& store, bool secureCookie,
                        const std::vector<std::string>& allowedOrigins, AccountMetrics metrics,
                        LoginThrottle* throttle, std::vector<IpRange> trustedProxies) {
  // Each handler gets a copy, but the copies share one hasher, one set of metrics and one proxy
  // list. `store` is a reference and `throttle` a plain pointer: both must outlive the handlers.
  const AccountDeps deps{
      store,
      secureCookie,
      std::make_shared<PasswordHasher>(LoopGroup::defaultSize(), metrics.hashing),
      std::make_shared<const AccountMetrics>(metrics),
      throttle,
      std::make_shared<const std::vector<IpRange>>(std::move(trustedProxies))};
  // noStore() is the outer wrapper, so that a refusal by the origin check passes through it too.
  const auto changesSession = [&allowedOrigins](http::Handler handler) {
    return noStore(allowedOriginsOnly(allowedOrigins, std::move(handler)));
  };
  router.handle("POST", "/auth/register", changesSession(accountCredentialHandler(true, deps)));
  router.handle("POST", "/auth/login", changesSession(accountCredentialHandler(false, deps)));
  router.handle("POST", "/auth/logout", changesSession(logoutHandler(deps)));
  // The two GET routes change no session and go without the origin check.
  router.handle("GET", "/me", noStore(accountOverviewHandler(deps)));
  router.handle("GET", "/admin/overview", noStore(adminOverviewHandler(deps)));
}

}  // namespace qora::httpapi
