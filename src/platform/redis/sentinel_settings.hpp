#pragma once

#include <string>
#include <vector>

namespace qora::redis {

// How the master is found when Sentinels watch it instead of a fixed address.
struct SentinelSettings {
  std::vector<std::string> addresses;  // "host:port" of each Sentinel, tried in this order
  std::string masterName;
  std::string password;  // the Sentinels' own; empty: none
};

}  // namespace qora::redis
