// How a shard tells a server that has stopped answering (frozen, or cut off by the network) from
// one that is only slow, and stops callers from waiting for it.
//
// A statement may rightly wait for seconds (a row lock, a long count), so a slow answer alone
// proves nothing. When the oldest statement or caller of a shard has waited the patience while
// no shard heard anything from the server, one shard opens one more connection as a probe. If
// that gets no answer either, the server is silent: the statements under way are given up and
// new callers fail at once. A probe a second goes on until one gets through.

#include <algorithm>

#include "base/log.hpp"
#include "platform/pg/dial.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg {

namespace {

// How long everyone may hear nothing while statements wait, before the server is asked, and
// how long it then has to answer a new connection.
constexpr auto kPatience = std::chrono::seconds(2);
constexpr auto kProbeTime = std::chrono::milliseconds(1500);
// How often a shard looks, and how often a silent server is asked again.
constexpr auto kSilenceTick = std::chrono::milliseconds(250);
constexpr auto kProbeEvery = std::chrono::seconds(1);

}  // namespace

const Error& ErrNotAnswering() {
  static const Error error = Error::New("database server not answering");
  return error;
}

void Shard::heard(Clock::time_point now) {
  heard_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

Shard::Clock::time_point Shard::heardAnywhere() const {
  Clock::time_point newest = lastHeard();
  for (const std::weak_ptr<Shard>& weak : peers_) {
    if (const std::shared_ptr<Shard> peer = weak.lock()) {
      newest = std::max(newest, peer->lastHeard());
    }
  }
  return newest;
}

bool Shard::suspectsSilence(Clock::time_point now) const {
  Clock::time_point oldest = !waiters_.empty() ? lastProgress_ : Clock::time_point::max();
  for (const Lent& lent : lent_) {
    oldest = std::min(oldest, lent.pooled.connection->inFlightSince());
  }
  for (const Connect& connect : connects_) {
    oldest = std::min(oldest, connect.since);
  }
  return oldest != Clock::time_point::max() && now - oldest >= kPatience &&
         now - heardAnywhere() >= kPatience;
}

Task<void> Shard::silenceWatch(std::shared_ptr<Shard> self) {
  asio::steady_timer timer(loop_.io());
  const Context::Watch stop(lifetime_, [&timer] { timer.cancel(); });
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    const bool silent = common_->silent.load(std::memory_order_relaxed);
    if (silent) {
      severUnanswered();
    }
    const bool due = silent ? now - lastSilenceProbe_ >= kProbeEvery : suspectsSilence(now);
    if (due && !common_->probing.exchange(true)) {
      co_await probeSilence(self);
      continue;
    }
    timer.expires_after(kSilenceTick);
    const auto waited = co_await timer.async_wait(kAwaitTuple);
    static_cast<void>(waited);
  }
  watchingSilence_ = false;
  finishIfClosed();
}

Task<void> Shard::probeSilence(std::shared_ptr<Shard> /*keeps the shard alive while it runs*/) {
  lastSilenceProbe_ = Clock::now();
  // A list of servers may need its connect timeout for each before one answers.
  const std::size_t servers = settings_->connect.hosts.size();
  const auto connect = connectTimeoutOf(settings_->connect, servers);
  const auto bound = connect == std::chrono::nanoseconds::max()
                         ? std::chrono::nanoseconds(kProbeTime)
                         : std::max<std::chrono::nanoseconds>(kProbeTime, connect * servers);
  const Error failed = co_await probe(Clock::now() + bound);
  common_->probing.store(false);
  if (closed_) {
    co_return;
  }
  if (!failed) {
    heard(Clock::now());
    if (common_->silent.exchange(false)) {
      log::info("database server answers again");
    }
    co_return;
  }
  if (!common_->silent.exchange(true)) {
    log::error("database server not answering", {{"error", failed}});
  }
  severUnanswered();
}

void Shard::severUnanswered() {
  const std::vector<Connect> connects = connects_;
  for (const Connect& connect : connects) {
    connect.attempt->cancel();
  }
  const int freed = severLent(
      [](const Connection& connection) {
        return connection.inFlightSince() != Clock::time_point::max();
      },
      ErrNotAnswering());
  // The callers in line take the slots and fail at once, as the server is silent.
  freeSlots(freed);
}

}  // namespace qora::pg
