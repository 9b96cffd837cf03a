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

Task<Result<domain::Account>> Dependencies::AccountBySession(Context& ctx, std::string_view token) {
  const std::string key = sessionKey(token);
  const std::array<std::string_view, 2> command{"get", key};
  const Result<redis::Reply> reply = co_await redis_->command(ctx, command);
  if (!reply) {
    co_return reply.error();  // ErrNil() when there is no such session
  }
  const std::array<std::string_view, 1> params{reply->text};
  const Result<pg::Row> row =
      co_await database_->queryRow(ctx, statements::kSessionAccount, params);
  if (!row) {
    if (row.error().Is(pg::ErrInvalidData())) {
      // A stored value that is no account id can never name an account.
      co_return Error::New("session names no account: " + row.error().message(), ErrNotFound());
    }
    co_return row.error();
  }
  co_return readAccount(*row);
}

Task<Error> Dependencies::DeleteSession(Context& ctx, std::string_view token) {
  const std::string key = sessionKey(token);
  const std::array<std::string_view, 2> command{"del", key};
  // A logout must outlive a failover: the replica that takes over has to have the delete.
  const Result<redis::Reply> reply = co_await redis_->replicatedCommand(ctx, command);
  co_return reply.error();
}

}  // namespace qora::platform
