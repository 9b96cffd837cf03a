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
// The kind of the failures of a step (connect, write, read) that ran out of its time limit.
const Error& ErrTimeout();
// A command while the server answers nothing (see Client).
const Error& ErrNotAnswering();

}  // namespace qora::redis
