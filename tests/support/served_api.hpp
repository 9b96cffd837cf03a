#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora::support {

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

struct TimedAnswer {
  int status = 0;  // 0: no answer
  std::chrono::milliseconds took{};
};

// A GET on a fresh connection: connect, send, read the answer, all timed together.
TimedAnswer timedGet(std::uint16_t port, const std::string& path);

// The path of the built qora-api.
const char* apiBinary();

// The settings that wire the binary to the test PostgreSQL and Redis on `port`, with
// `overrides` on top.
Environment servedEnvironment(std::uint16_t port, const Environment& overrides = {});

// Returns once `process` has logged that it listens and /healthz answers 200 on `port`; throws
// with its output when either takes more than 10 s.
void waitUntilServing(const ChildProcess& process, std::uint16_t port);

// The built qora-api on a loopback port of its own, wired to the test PostgreSQL and Redis
// (with `overrides` on top), up and answering /healthz once constructed. With `launcher`
// ("prlimit", "--nofile=…"), the binary is the last argument of that command, which execs it.
class ServedApi {
 public:
  explicit ServedApi(const Environment& overrides = {},
                     const std::vector<std::string>& launcher = {});

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return process_; }
  // The resident memory of the process now, from /proc/<pid>/status.
  long residentKiB() const;
  // One request on a connection of its own; a missing answer fails the test.
  ParsedResponse send(const std::string& request) const;

 private:
  std::uint16_t port_;
  ChildProcess process_;
};

}  // namespace qora::support
