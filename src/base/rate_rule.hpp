#pragma once

#include <chrono>
#include <cstdint>

namespace qora {

// So many events within a window of so many seconds.
struct RateRule {
  std::uint32_t count = 0;
  std::chrono::seconds window{0};
};

}  // namespace qora
