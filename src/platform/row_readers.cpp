/*
 * Turns database rows into domain values, reading columns by position, so the order of a query's
 * columns must match the reader it is passed to. The first column that cannot be read ends the
 * work, and its error is returned in place of a partly filled value.
 */
#include "platform/row_readers.hpp"

namespace qora::platform {

Result<domain::Account> readAccount(const pg::Row& row) {
  Result<std::string> id = row.text(0);
  if (!id) {
    return id.error();
  }
  Result<std::string> email = row.text(1);
  if (!email) {
    return email.error();
  }
  Result<std::string> role = row.text(2);
  if (!role) {
    return role.error();
  }
  return domain::Account{std::move(*id), std::move(*email), std::move(*role)};
}

// Expects status, plan, expiry, bytes used and byte limit, in that order. Expiry and limit are
// optional; URL is not in the row and stays empty.
Result<domain::Subscription> readSubscription(const pg::Row& row) {
  Result<std::string> status = row.text(0);
  if (!status) {
    return status.error();
  }
  Result<std::string> plan = row.text(1);
  if (!plan) {
    return plan.error();
  }
  Result<std::optional<Timestamp>> expiresAt = row.optionalTimestamp(2);
  if (!expiresAt) {
    return expiresAt.error();
  }
  Result<std::int64_t> used = row.int64(3);
  if (!used) {
    return used.error();
  }
  Result<std::optional<std::int64_t>> limit = row.optionalInt64(4);
  if (!limit) {
    return limit.error();
  }
  return domain::Subscription{.Status = std::move(*status),
                              .Plan = std::move(*plan),
                              .ExpiresAt = *expiresAt,
                              .TrafficUsedBytes = *used,
                              .TrafficLimitBytes = *limit,
                              .URL = {}};
}

// The account row here starts with the email, unlike the one for readAccount(), which has the id
// first. An account error wins over a subscription error.
Result<domain::AccountOverview> readOverview(const Result<pg::Row>& account,
                                             const Result<pg::Row>& subscription) {
  if (!account) {
    return account.error();
  }
  Result<std::string> email = account->text(0);
  if (!email) {
    return email.error();
  }
  Result<std::string> role = account->text(1);
  if (!role) {
    return role.error();
  }
  domain::AccountOverview overview{std::move(*email), std::move(*role), std::nullopt};
  if (!subscription) {
    if (subscription.error().Is(pg::ErrNoRows())) {
      return overview;  // no subscription to show
    }
    return subscription.error();
  }
  Result<domain::Subscription> read = readSubscription(*subscription);
  if (!read) {
    return read.error();
  }
  overview.Subscription = std::move(*read);
  return overview;
}

Result<domain::AdminOverview> readAdminOverview(const Result<pg::Row>& counters) {
  if (!counters) {
    return Error::Wrap("load admin overview: ", counters.error());
  }
  domain::AdminOverview read;
  // The order here is the column order: column 2, for example, lands in ActiveVPNAccounts. A new
  // counter needs its place here, in the query and in the loop's bound.
  std::int64_t* const fields[] = {&read.Users, &read.PendingOrders, &read.ActiveVPNAccounts,
                                  &read.OpenOutboxEvents};
  for (int column = 0; column < 4; ++column) {
    const Result<std::int64_t> count = counters->int64(column);
    if (!count) {
      return Error::Wrap("load admin overview: ", count.error());
    }
    *fields[column] = *count;
  }
  return read;
}

}  // namespace qora::platform
