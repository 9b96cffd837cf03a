#pragma once

#include "base/asio.hpp"
#include "base/context.hpp"
#include "platform/pg/database_settings.hpp"
#include "platform/pg/libpq_handles.hpp"

namespace qora::pg {

// How long one of several servers may take to answer a connect when the URL sets no
// connect_timeout: short enough that a readiness probe (2 s) still reaches the next server.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{1000};

// The bound on connecting to one of `servers` servers: the URL's connect_timeout, else the
// default when there is another server to move on to, else none (the caller's deadline).
std::chrono::nanoseconds connectTimeoutOf(const ConnectSettings& settings, std::size_t servers);
// The moment a connect bounded by `timeout` (from connectTimeoutOf) must end if begun now.
Context::Clock::time_point connectDeadline(std::chrono::nanoseconds timeout);

// Opens a connection without blocking the loop, trying the servers in the URL's order as libpq
// does (a refusal, or a server of the wrong kind for target_session_attrs, moves on at once).
// libpq keeps no time under PQconnectPoll, so a server that takes longer than its connect
// timeout is given up here, and the servers after it are tried. TCP keepalives and
// tcp_user_timeout default to seconds rather than the system's hours. Errors never show the
// password.
Task<Result<ConnHandle>> dial(Context& ctx, asio::io_context& io, const DatabaseSettings& settings);

}  // namespace qora::pg
