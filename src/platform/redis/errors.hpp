#pragma once

#include "base/error.hpp"

namespace qora::redis {

// The reply for a missing key, message "redis: nil", of the kind ErrNotFound(). Returned
// unwrapped, recognised by identity.
const Error& ErrNil();
// A command after close().
const Error& ErrClosed();
// No connection became free within the pool's waiting time.
const Error& ErrPoolTimeout();
// Too many commands already wait for a connection.
const Error& ErrPoolQueueFull();

}  // namespace qora::redis
