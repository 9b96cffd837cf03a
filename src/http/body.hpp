#pragma once

#include <cstddef>
#include <span>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace qora::http {

// The request body as a stream: nothing is buffered beyond what a reader asks for.
class Body {
 public:
  // Reads up to `into.size()` bytes; 0 means the body has ended. Fails when the client stops
  // sending, breaks the framing or runs out of time.
  virtual Task<Result<std::size_t>> read(std::span<char> into) = 0;

 protected:
  ~Body() = default;
};

}  // namespace qora::http
