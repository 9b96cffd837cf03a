#pragma once

#include <map>
#include <string>

namespace qora::support {

// The failover tests' own servers, run by cluster.sh beside this file in a folder of their own:
// a PostgreSQL primary with a synchronous standby, a Redis master with a replica and three
// Sentinels, on loopback ports. Whatever was started is stopped, and the folder deleted, when
// the object goes, also when a test fails.
class HaCluster {
 public:
  HaCluster();
  HaCluster(const HaCluster&) = delete;
  HaCluster& operator=(const HaCluster&) = delete;
  ~HaCluster();

  // Runs `cluster.sh <command>` ("pg start", "redis kill-master"); false, with the test
  // failed, when it does not succeed.
  bool run(const std::string& command) const;
  // A value that `cluster.sh env` prints (PG_PAIR_URL, REDIS_SENTINELS, ...); "" when absent.
  std::string env(const std::string& name) const;

 private:
  std::string shellCommand(const std::string& command) const;

  std::string dir_;
};

}  // namespace qora::support
