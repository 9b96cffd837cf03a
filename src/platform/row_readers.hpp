#pragma once

#include "domain/records.hpp"
#include "platform/pg/row.hpp"

namespace qora::platform {

// Columns 0..2 as id, email and role.
Result<domain::Account> readAccount(const pg::Row& row);
// Columns 0..4 as status, plan, expiry, traffic used and traffic limit.
Result<domain::Subscription> readSubscription(const pg::Row& row);

// The overview from the answers of the overview's account and subscription statements.
Result<domain::AccountOverview> readOverview(const Result<pg::Row>& account,
                                             const Result<pg::Row>& subscription);
// The admin counters from the answer of their statement.
Result<domain::AdminOverview> readAdminOverview(const Result<pg::Row>& counters);

}  // namespace qora::platform
