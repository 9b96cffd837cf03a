#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace qora::testing {

using Environment = std::map<std::string, std::string>;

// Resident memory tells about the server only without AddressSanitizer, whose shadow memory and
// quarantine of freed blocks grow with every allocation.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryTellsAboutTheServer = false;
#elif defined(__has_feature)
inline constexpr bool kResidentMemoryTellsAboutTheServer = !__has_feature(address_sanitizer);
#else
inline constexpr bool kResidentMemoryTellsAboutTheServer = true;
#endif

// The settings that wire the binary to the test PostgreSQL and Redis on a given port.
Environment servedEnvironment(int port);

// The built qora-api on a loopback port of its own, wired to the test PostgreSQL and Redis
// (with `overrides` on top), up and answering /healthz once constructed.
class ServedBinary {
 public:
  explicit ServedBinary(const Environment& overrides = {});

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return process_; }
  // The resident memory of the process now, from /proc/<pid>/status.
  long residentKiB() const;

 private:
  std::uint16_t port_;
  ChildProcess process_;
};

struct TimedAnswer {
  int status = 0;  // 0: no answer
  std::chrono::milliseconds took{};
};

// A GET on a fresh connection: connect, send, read the answer, all timed together.
TimedAnswer timedGet(std::uint16_t port, const std::string& path);

}  // namespace qora::testing
