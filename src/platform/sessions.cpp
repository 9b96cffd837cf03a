// The session operations of the store: a Redis string per session, holding the account id.

#include <array>
#include <string>

#include "platform/dependencies.hpp"
#include "platform/row_readers.hpp"
#include "platform/session_key.hpp"
#include "platform/statements.hpp"

namespace qora::platform {

Task<Error> Dependencies::CreateSession(Context& ctx, std::string_view token,
                                        std::string_view accountID, std::chrono::seconds lifetime) {
  const std::string key = sessionKey(token);
  const std::string seconds = std::to_string(lifetime.count());
  const std::array<std::string_view, 5> command{"set", key, accountID, "ex", seconds};
  const Result<redis::Reply> reply = co_await redis_->command(ctx, command);
  if (!reply) {
    co_return Error::Wrap("create session: ", reply.error());
  }
  co_return Error();
}

namespace {

// The account of the session's row; a stored value that is no account id names none.
Result<domain::Account> sessionAccountOf(const Result<pg::Row>& row) {
  if (!row) {
    if (row.error().Is(pg::ErrInvalidData())) {
      return Error::New("session names no account: " + row.error().message(), ErrNotFound());
    }
    return row.error();
  }
  return readAccount(*row);
}

}  // namespace

Task<Result<std::string>> Dependencies::SessionAccountID(Context& ctx, std::string_view token) {
  const std::string key = sessionKey(token);
  const std::array<std::string_view, 2> command{"get", key};
  Result<redis::Reply> reply = co_await redis_->command(ctx, command);
  if (!reply) {
    co_return reply.error();  // ErrNil() when there is no such session
  }
  co_return std::move(reply->text);
}

Task<Result<domain::Account>> Dependencies::AccountBySession(Context& ctx, std::string_view token) {
  const Result<std::string> id = co_await SessionAccountID(ctx, token);
  if (!id) {
    co_return id.error();
  }
  const std::array<std::string_view, 1> params{*id};
  const Result<pg::Row> row =
      co_await database_->queryRow(ctx, statements::kSessionAccount, params);
  co_return sessionAccountOf(row);
}

// The statements behind a session's lookup read nothing it writes, so they go to PostgreSQL
// with it in one round trip; what they read is dropped when the session names no account.
Task<httpapi::SessionRead<domain::AccountOverview>> Dependencies::OverviewBySession(
    Context& ctx, std::string_view token) {
  const Result<std::string> id = co_await SessionAccountID(ctx, token);
  if (!id) {
    co_return httpapi::SessionRead<domain::AccountOverview>{id.error(), id.error()};
  }
  const std::array<std::string_view, 1> params{*id};
  const std::array<pg::Query, 3> queries{{{&statements::kSessionAccount, params},
                                          {&statements::kOverviewAccount, params},
                                          {&statements::kOverviewSubscription, params}}};
  const std::vector<Result<pg::Row>> rows = co_await database_->queryRows(ctx, queries);
  co_return httpapi::SessionRead<domain::AccountOverview>{sessionAccountOf(rows[0]),
                                                          readOverview(rows[1], rows[2])};
}

Task<httpapi::SessionRead<domain::AdminOverview>> Dependencies::AdminOverviewBySession(
    Context& ctx, std::string_view token) {
  using Read = httpapi::SessionRead<domain::AdminOverview>;
  const Result<std::string> id = co_await SessionAccountID(ctx, token);
  if (!id) {
    co_return Read{id.error(), id.error()};
  }
  const std::array<std::string_view, 1> params{*id};
  if (!knownAdmins_.contains(*id)) {
    // Nobody counts before the role is known: an account not seen as an admin here pays one
    // round trip more, once.
    Result<domain::Account> account =
        sessionAccountOf(co_await database_->queryRow(ctx, statements::kSessionAccount, params));
    if (!account || account->Role != "admin") {
      const Error unread = account ? httpapi::ErrCountersForAdminsOnly() : account.error();
      co_return Read{std::move(account), unread};
    }
    knownAdmins_.saw(*id, true);
    Result<domain::AdminOverview> counters = co_await AdminOverview(ctx);
    co_return Read{std::move(account), std::move(counters)};
  }
  const std::array<pg::Query, 2> queries{
      {{&statements::kSessionAccount, params}, {&statements::kAdminOverview, {}}}};
  const std::vector<Result<pg::Row>> rows = co_await database_->queryRows(ctx, queries);
  Read read{sessionAccountOf(rows[0]), readAdminOverview(rows[1])};
  if (read.account) {
    knownAdmins_.saw(*id, read.account->Role == "admin");
  }
  co_return read;
}

Task<Error> Dependencies::DeleteSession(Context& ctx, std::string_view token) {
  const std::string key = sessionKey(token);
  const std::array<std::string_view, 2> command{"del", key};
  // A logout must outlive a failover: the replica that takes over has to have the delete.
  const Result<redis::Reply> reply = co_await redis_->replicatedCommand(ctx, command);
  co_return reply.error();
}

}  // namespace qora::platform
