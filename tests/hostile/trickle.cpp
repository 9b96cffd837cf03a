#include "hostile/trickle.hpp"

#include <algorithm>
#include <thread>

namespace qora::support {

void Trickle::tick() {
  if (closedAt) {
    return;
  }
  // `repeatFrom` must be below bytes.size(), or the modulo divides by zero. With 48 bytes
  // repeating from 40, byte number 50 is taken from index 42.
  const std::size_t at =
      sent < bytes.size() ? sent : repeatFrom + (sent - bytes.size()) % (bytes.size() - repeatFrom);
  if (socket.sendSome(std::string_view(bytes).substr(at, 1)) > 0) {
    ++sent;
  }
  if (socket.peerClosed(received)) {
    closedAt = Clock::now();
  }
}

double Trickle::secondsOpen() const {
  return std::chrono::duration<double>(closedAt.value_or(Clock::now()) - startedAt).count();
}

void trickleUntilClosed(std::vector<Trickle>& trickles, Trickle::Clock::duration interval,
                        Trickle::Clock::duration limit) {
  const auto end = Trickle::Clock::now() + limit;
  while (Trickle::Clock::now() < end) {
    const auto tickEnd = Trickle::Clock::now() + interval;
    for (Trickle& trickle : trickles) {
      trickle.tick();
    }
    if (std::all_of(trickles.begin(), trickles.end(),
                    [](const Trickle& t) { return t.closedAt.has_value(); })) {
      return;
    }
    std::this_thread::sleep_until(tickEnd);
  }
}

}  // namespace qora::support
