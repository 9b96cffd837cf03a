#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "platform/pg/libpq_handles.hpp"

namespace qora::pg {

using Socket = asio::posix::stream_descriptor;
using WaitType = asio::posix::descriptor_base::wait_type;

// A descriptor for the loop watching a duplicate of libpq's socket: the loop owns and closes
// the duplicate, libpq its own descriptor.
Result<Socket> watchSocketOf(asio::io_context& io, PGconn* conn);

// Waits until `socket` is ready for `what`; ends early, with the context's error, when `ctx`
// ends.
Task<Error> waitSocket(Context& ctx, Socket& socket, WaitType what);

}  // namespace qora::pg
