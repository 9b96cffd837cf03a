#pragma once

#include "domain/records.hpp"
#include "platform/pg/row.hpp"

namespace qora::platform {

// Columns 0..2 as id, email and role.
Result<domain::Account> readAccount(const pg::Row& row);
// Columns 0..4 as status, plan, expiry, traffic used and traffic limit.
Result<domain::Subscription> readSubscription(const pg::Row& row);

}  // namespace qora::platform
