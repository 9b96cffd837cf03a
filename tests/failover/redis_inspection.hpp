#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace qora::support {

// A plain blocking hiredis connection to "host:port" with a 1 s timeout, authenticated with
// `password` when one is given; null when the server does not answer.
using RedisConnection = std::unique_ptr<redisContext, decltype(&redisFree)>;
RedisConnection connectRedis(const std::string& address, const std::string& password);

// The master address ("host:port") that the Sentinel at `address` names for "qora"; "" when it
// does not answer.
std::string masterNamedBy(const std::string& address, const std::string& password);

// The commands a Redis server runs from now on, as MONITOR shows them: one line each,
// `<time> [<db> <client address>] "<command>" "<argument>"...`.
class CommandLog {
 public:
  CommandLog(const std::string& address, const std::string& password);

  // Every line since the log began, or since the last call, up to a marker that another
  // connection sends now: whatever the server had run before this call is in them.
  std::vector<std::string> takeLines();

 private:
  std::string address_;
  std::string password_;
  RedisConnection monitor_;
};

}  // namespace qora::support
