/*
 * Default session reads for stores that do not combine them: look up the account by token, then
 * load what belongs to it. A failed lookup ends the read early, with its error in both halves of
 * the result.
 */
#include "httpapi/account_store.hpp"

namespace qora::httpapi {

const Error& ErrCountersForAdminsOnly() {
  static const Error error = Error::New("the counters are for admins only");
  return error;
}

Task<SessionRead<domain::AccountOverview>> AccountStore::OverviewBySession(Context& ctx,
                                                                           std::string_view token) {
  Result<domain::Account> account = co_await AccountBySession(ctx, token);
  if (!account) {
    // Copied before `account` is moved into the result, which would leave no error to read.
    const Error failed = account.error();
    co_return SessionRead<domain::AccountOverview>{std::move(account), failed};
  }
  const std::string id = account->ID;
  Result<domain::AccountOverview> overview = co_await AccountOverview(ctx, id);
  co_return SessionRead<domain::AccountOverview>{std::move(account), std::move(overview)};
}

Task<SessionRead<domain::AdminOverview>> AccountStore::AdminOverviewBySession(
    Context& ctx, std::string_view token) {
  Result<domain::Account> account = co_await AccountBySession(ctx, token);
  // The role is tested before the query, so the counters are not read for anyone but an admin.
  if (!account || account->Role != "admin") {
    const Error unread = account ? ErrCountersForAdminsOnly() : account.error();
    co_return SessionRead<domain::AdminOverview>{std::move(account), unread};
  }
  Result<domain::AdminOverview> counters = co_await AdminOverview(ctx);
  co_return SessionRead<domain::AdminOverview>{std::move(account), std::move(counters)};
}

}  // namespace qora::httpapi
