#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora::testing {

using Environment = std::map<std::string, std::string>;

// The built qora-api on a free loopback port, against the test's PostgreSQL and Redis unless
// `overrides` says otherwise. The constructor returns once /healthz answers.
class ApiProcess {
 public:
  explicit ApiProcess(const Environment& overrides = {});

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return process_; }

  // One request on a connection of its own; a missing answer fails the test.
  ParsedResponse send(const std::string& request) const;

 private:
  static Environment environment(std::uint16_t port, const Environment& overrides);

  std::uint16_t port_;
  ChildProcess process_;
};

}  // namespace qora::testing
