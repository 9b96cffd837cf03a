// The account operations of the store, each one or two single-row statements.

#include <array>

#include "platform/dependencies.hpp"
#include "platform/row_readers.hpp"
#include "platform/statements.hpp"

namespace qora::platform {

// The insert hands back the new row, so the account is read from the same statement's result. A
// taken address goes out as its own unwrapped error; other failures, including a row that cannot
// be read, carry the "create account: " prefix.
Task<Result<domain::Account>> Dependencies::CreateAccount(Context& ctx, std::string_view email,
                                                          std::string_view passwordHash) {
  const std::array<std::string_view, 2> params{email, passwordHash};
  const Result<pg::Row> row = co_await database_->queryRow(ctx, statements::kCreateAccount, params);
  if (!row) {
    // No row back means the conflict clause skipped the insert: the address is taken.
    if (row.error().Is(pg::ErrNoRows())) {
      co_return domain::ErrAccountAlreadyExists();
    }
    co_return Error::Wrap("create account: ", row.error());
  }
  Result<domain::Account> account = readAccount(*row);
  if (!account) {
    co_return Error::Wrap("create account: ", account.error());
  }
  co_return account;
}

// Errors pass through without a prefix, so an unknown address reaches the caller as the query's
// no-rows error.
Task<Result<domain::LoginAccount>> Dependencies::AccountForLogin(Context& ctx,
                                                                 std::string_view email) {
  const std::array<std::string_view, 1> params{email};
  const Result<pg::Row> row =
      co_await database_->queryRow(ctx, statements::kAccountForLogin, params);
  if (!row) {
    co_return row.error();
  }
  Result<domain::Account> account = readAccount(*row);
  if (!account) {
    co_return account.error();
  }
  // The password hash is the fourth column of the same row and must stay there when the
  // statement's column list changes.
  Result<std::string> hash = row->text(3);
  if (!hash) {
    co_return hash.error();
  }
  co_return domain::LoginAccount{std::move(*account), std::move(*hash)};
}

// Runs two separate statements with the same parameter, and nothing here ties them into one
// transaction, so the subscription may reflect a later moment than the email and role. An unknown
// account ends in the no-rows error, while a missing subscription still gives an overview.
Task<Result<domain::AccountOverview>> Dependencies::AccountOverview(Context& ctx,
                                                                    std::string_view accountID) {
  const std::array<std::string_view, 1> params{accountID};
  const Result<pg::Row> user =
      co_await database_->queryRow(ctx, statements::kOverviewAccount, params);
  if (!user) {
    co_return user.error();
  }
  Result<std::string> email = user->text(0);
  if (!email) {
    co_return email.error();
  }
  Result<std::string> role = user->text(1);
  if (!role) {
    co_return role.error();
  }
  domain::AccountOverview overview{std::move(*email), std::move(*role), std::nullopt};

  const Result<pg::Row> entitlement =
      co_await database_->queryRow(ctx, statements::kOverviewSubscription, params);
  if (!entitlement) {
    // Only the no-rows error means there is no subscription; treating other errors the same way
    // would show a database failure as an account without one.
    if (entitlement.error().Is(pg::ErrNoRows())) {
      co_return overview;  // no subscription to show
    }
    co_return entitlement.error();
  }
  Result<domain::Subscription> subscription = readSubscription(*entitlement);
  if (!subscription) {
    co_return subscription.error();
  }
  overview.Subscription = std::move(*subscription);
  co_return overview;
}

Task<Result<domain::AdminOverview>> Dependencies::AdminOverview(Context& ctx) {
  const Result<pg::Row> row = co_await database_->queryRow(ctx, statements::kAdminOverview, {});
  if (!row) {
    co_return Error::Wrap("load admin overview: ", row.error());
  }
  domain::AdminOverview counters;
  // The order must match the columns of kAdminOverview: column 0 goes to Users, column 3 to
  // OpenOutboxEvents. Reordering one side alone still compiles but puts counts under the wrong
  // names.
  std::int64_t* const fields[] = {&counters.Users, &counters.PendingOrders,
                                  &counters.ActiveVPNAccounts, &counters.OpenOutboxEvents};
  // The bound is the length of the array above; a further counter needs a new pointer, a new
  // column and a higher bound.
  for (int column = 0; column < 4; ++column) {
    const Result<std::int64_t> count = row->int64(column);
    if (!count) {
      co_return Error::Wrap("load admin overview: ", count.error());
    }
    *fields[column] = *count;
  }
  co_return counters;
}

}  // namespace qora::platform
