#pragma once

#include "platform/pg/statement.hpp"

namespace qora::platform::statements {

// Every SQL text the store runs, prepared once per connection under these names. The reads by
// key are quick; the insert may wait on the row lock of a registration of the same address, and
// the counters scan whole tables.

inline constexpr pg::Statement kCreateAccount{
    "create_account",
    "INSERT INTO users (email, password_hash, status) VALUES ($1, $2, 'active') "
    "ON CONFLICT (email) DO NOTHING RETURNING id::text, email, role"};

inline constexpr pg::Statement kAccountForLogin{
    .name = "account_for_login",
    .sql =
        "SELECT id::text, email, role, password_hash FROM users WHERE email = $1 AND status = "
        "'active'",
    .quick = true};

inline constexpr pg::Statement kOverviewAccount{
    .name = "overview_account",
    .sql = "SELECT email, role FROM users WHERE id = $1",
    .quick = true};

inline constexpr pg::Statement kOverviewSubscription{
    .name = "overview_subscription",
    .sql =
        "SELECT e.status::text, p.name, e.expires_at, e.traffic_used_bytes, "
        "e.traffic_limit_bytes FROM entitlements e JOIN plans p ON p.id = e.plan_id "
        "WHERE e.user_id = $1 AND e.product = 'vpn' AND e.status IN ('active', 'suspended') "
        "ORDER BY e.created_at DESC LIMIT 1",
    .quick = true};

// Four scalar subqueries make one row, even when the tables are empty.
inline constexpr pg::Statement kAdminOverview{
    "admin_overview",
    "SELECT (SELECT count(*) FROM users), "
    "(SELECT count(*) FROM orders WHERE status = 'pending'), "
    "(SELECT count(*) FROM entitlements WHERE product = 'vpn' AND status = 'active'), "
    "(SELECT count(*) FROM outbox_events WHERE processed_at IS NULL)"};

inline constexpr pg::Statement kSessionAccount{
    .name = "session_account",
    .sql = "SELECT id::text, email, role FROM users WHERE id = $1 AND status = 'active'",
    .quick = true};

}  // namespace qora::platform::statements
