#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostile/loopback_socket.hpp"

namespace qora::support {

// A connection fed one byte of `bytes` per tick, starting over at `repeatFrom` once all of
// `bytes` went out, so that the feed never ends.
struct Trickle {
  using Clock = std::chrono::steady_clock;

  Trickle(LoopbackSocket connection, std::string feed, std::size_t repeatFeedFrom = 0)
      : socket(std::move(connection)), bytes(std::move(feed)), repeatFrom(repeatFeedFrom) {}

  LoopbackSocket socket;
  std::string bytes;
  std::size_t repeatFrom = 0;
  Clock::time_point startedAt = Clock::now();
  std::optional<Clock::time_point> closedAt;
  std::size_t sent = 0;
  std::string received;

  // Sends the next byte and notes whether the server has closed the connection.
  void tick();
  double secondsOpen() const;
};

// Ticks every trickle once per `interval` until all are closed or `limit` passes.
void trickleUntilClosed(std::vector<Trickle>& trickles, Trickle::Clock::duration interval,
                        Trickle::Clock::duration limit);

}  // namespace qora::support
