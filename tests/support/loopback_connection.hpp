#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.hpp"
#include "support/connection_recorder.hpp"

namespace qora::support {

// A blocking TCP connection to 127.0.0.1:`port` with Nagle's delay off, as the test clients
// use it; throws when it cannot be made.
UniqueFd connectToLoopback(std::uint16_t port);

// One recv on `fd`: what came is appended to `into` and given to `recorder`. Returns recv's
// result (errno tells why when it is negative).
ssize_t receiveRecorded(int fd, std::string& into, ConnectionRecorder& recorder);

}  // namespace qora::support
