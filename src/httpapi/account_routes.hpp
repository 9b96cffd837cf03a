#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ip_range.hpp"
#include "http/handler.hpp"
#include "httpapi/account_store.hpp"
#include "httpapi/api_metrics.hpp"
#include "httpapi/login_throttle.hpp"
#include "httpapi/password_hasher.hpp"
#include "httpapi/router.hpp"

namespace qora::httpapi {

// What every account handler captures.
struct AccountDeps {
  AccountStore& store;
  bool secureCookie;
  std::shared_ptr<PasswordHasher> passwords;
  std::shared_ptr<const AccountMetrics> metrics;
  LoginThrottle* throttle;  // null: logins and registrations are not throttled
  // Whose X-Forwarded-For names the client (see clientKey()).
  std::shared_ptr<const std::vector<IpRange>> trustedProxies;
};

// Registration (register = true) and login share one handler.
http::Handler accountCredentialHandler(bool register_, AccountDeps deps);
http::Handler logoutHandler(AccountDeps deps);
http::Handler accountOverviewHandler(AccountDeps deps);
http::Handler adminOverviewHandler(AccountDeps deps);

// POST /auth/register, POST /auth/login, POST /auth/logout, GET /me, GET /admin/overview, all
// answered with "Cache-Control: no-store"; the three POSTs only without an Origin or from one
// of `allowedOrigins`. With `throttle`, registrations and logins go through it; the clients
// they count for are named by `trustedProxies` (see clientKey()).
void mountAccountRoutes(Router& router, AccountStore& store, bool secureCookie,
                        const std::vector<std::string>& allowedOrigins, AccountMetrics metrics = {},
                        LoginThrottle* throttle = nullptr,
                        std::vector<IpRange> trustedProxies = {});

}  // namespace qora::httpapi
