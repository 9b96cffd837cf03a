/*
 * Registers the client's metrics and adds one to the right counter for each finished command. The
 * command label comes from a fixed list, so a new command word never adds a series.
 */
#include "platform/redis/client_metrics.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qora::redis {

namespace {

// The commands this service sends; any other counts as "other".
const std::vector<std::string> kCommands = {"get", "set", "del", "ping", "other"};

}  // namespace

ClientMetrics ClientMetrics::define(metrics::Registry& registry) {
  return {
      .commands = registry.counters(
          "qora_redis_commands_total",
          "Redis commands by command and final result: ok, nil (no such key) or error.",
          {{"command", kCommands}, {"result", {"ok", "nil", "error"}}}),
      .reconnects = registry.counter("qora_redis_reconnects_total",
                                     "Redis connections opened in place of ones that failed or "
                                     "whose server stopped being the master."),
  };
}

void ClientMetrics::countCommand(std::string_view command, Outcome outcome) const {
  // The search stops before the last entry, so an unknown word ends on that entry's own index:
  // "del" gives 2, "info" gives 4, which is "other". Matching is exact.
  const auto known = std::find(kCommands.begin(), std::prev(kCommands.end()), command);
  // Outcome values index the result labels in define(), so both must keep the same order.
  commands.at(known - kCommands.begin(), static_cast<std::size_t>(outcome)).add();
}

}  // namespace qora::redis
