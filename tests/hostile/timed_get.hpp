#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qora::testing {

struct TimedAnswer {
  int status = 0;  // 0: no answer
  std::chrono::milliseconds took{};
};

// A GET on a fresh connection: connect, send, read the answer, all timed together.
TimedAnswer timedGet(std::uint16_t port, const std::string& path);

}  // namespace qora::testing
