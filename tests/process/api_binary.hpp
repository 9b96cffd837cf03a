#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora::support {

using Environment = std::map<std::string, std::string>;

// Settings that start cleanly without touching any real service.
inline Environment baseEnvironment(int port) {
  return {
      {"QORA_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"QORA_DATABASE_URL",
       "postgres://qora:pw@127.0.0.1:" + std::to_string(freePort()) + "/qora?sslmode=disable"},
      {"QORA_REDIS_ADDR", "127.0.0.1:" + std::to_string(freePort())},
      {"TZ", "UTC"},
  };
}

// True once /healthz answers on `port`, within about a second.
inline bool answers(std::uint16_t port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      RawClient client(port);
      if (client.roundTrip(get("/healthz"))) {
        return true;
      }
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

}  // namespace qora::support
