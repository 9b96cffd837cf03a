// The account operations of the store, each one or two single-row statements.

#include <array>

#include "platform/dependencies.hpp"
#include "platform/row_readers.hpp"
#include "platform/statements.hpp"

namespace qora::platform {

// Both arguments are views that are read after the coroutine starts, so the caller must keep the
// strings alive until the task completes. Only the missing row becomes a domain error; any other
// failure keeps its cause behind the "create account: " prefix.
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

// Errors are handed on without a prefix. An unknown email arrives as the query's own no-rows
// error, not as a domain error.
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
  // Read by position: the statement must keep the password hash in column 3, beside the columns
  // that readAccount takes.
  Result<std::string> hash = row->text(3);
  if (!hash) {
    co_return hash.error();
  }
  co_return domain::LoginAccount{std::move(*account), std::move(*hash)};
}

// Runs two statements in turn with the same parameter. A failure of the first, a missing account
// included, ends the call before the second is sent.
Task<Result<domain::AccountOverview>> Dependencies::AccountOverview(Context& ctx,
                                                                    std::string_view accountID) {
  const std::array<std::string_view, 1> params{accountID};
  const Result<pg::Row> user =
      co_await database_->queryRow(ctx, statements::kOverviewAccount, params);
  if (!user) {
    co_return user.error();
  }
  const Result<pg::Row> entitlement =
      co_await database_->queryRow(ctx, statements::kOverviewSubscription, params);
  // The second result goes in unchecked, so readOverview decides what a missing entitlement row or
  // a failed query means.
  co_return readOverview(user, entitlement);
}

Task<Result<domain::AdminOverview>> Dependencies::AdminOverview(Context& ctx) {
  const Result<pg::Row> row = co_await database_->queryRow(ctx, statements::kAdminOverview, {});
  // The result is passed on whole, error or row, and readAdminOverview handles both.
  co_return readAdminOverview(row);
}

}  // namespace qora::platform
