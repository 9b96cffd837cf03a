#pragma once

#include <chrono>
#include <cstddef>

namespace qora::redis {

// Client settings; the defaults suit the service.
struct Options {
  std::size_t poolSize = 10;                    // connections per loop
  std::size_t maxWaiters = 4096;                // commands per loop that may queue for a connection
  std::chrono::milliseconds dialTimeout{5000};  // resolve and connect
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds poolTimeout{4000};  // wait for a free connection
  int maxAttempts = 3;                          // tries of one command in all
  std::chrono::milliseconds minBackoff{8};      // pause before the first retry, then doubled
  std::chrono::milliseconds maxBackoff{512};
};

}  // namespace qora::redis
