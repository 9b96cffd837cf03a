// How a shard follows the primary when the servers of the URL fail over.

#include <algorithm>

#include "base/log.hpp"
#include "platform/pg/database.hpp"
#include "platform/pg/dial.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg {

void Shard::join(std::vector<std::weak_ptr<Shard>> peers, std::shared_ptr<Common> common) {
  peers_ = std::move(peers);
  common_ = std::move(common);
}

int Shard::reached(const std::string& server) {
  bool moved = false;
  {
    const std::lock_guard lock(common_->newestMutex);
    moved = !common_->newestServer.empty() && common_->newestServer != server;
    common_->newestServer = server;
  }
  if (moved) {
    // Their connections to the old server may be stuck just the same, with nothing to tell them.
    for (const std::weak_ptr<Shard>& weak : peers_) {
      if (const std::shared_ptr<Shard> peer = weak.lock()) {
        asio::post(peer->loop().io(), [peer, server] { peer->follow(server); });
      }
    }
  }
  return followServer(server);
}

void Shard::follow(const std::string& server) {
  if (!closed_) {
    freeSlots(followServer(server));
  }
}

int Shard::followServer(const std::string& server) {
  const auto elsewhere = [&server](const Connection& connection) {
    return connection.server() != server;
  };
  const auto left = std::stable_partition(idle_.begin(), idle_.end(), [&](const Pooled& pooled) {
    return !elsewhere(*pooled.connection);
  });
  int freed = static_cast<int>(idle_.end() - left);
  for (auto it = left; it != idle_.end(); ++it) {
    retire(std::move(*it));
  }
  idle_.erase(left, idle_.end());
  report();
  // A frozen server would hold the statements until the callers' deadlines; their slots are
  // needed now.
  freed += severLent(elsewhere, Error::New("connection given up: new connections reach " + server));
  if (freed > 0) {
    log::warn("database server changed", {{"server", server}, {"connections_closed", freed}});
  }
  return freed;
}

void Shard::freeSlots(int slots) {
  for (int i = 0; i < slots; ++i) {
    slotFreed();
  }
}

void Shard::watchForStall() {
  if (watchingStall_ || closed_ || settings_->connect.hosts.size() < 2) {
    return;
  }
  watchingStall_ = true;
  asio::co_spawn(loop_.io(), stallWatch(shared_from_this()), asio::detached);
}

Task<void> Shard::stallWatch(std::shared_ptr<Shard> /*keeps the shard alive while it runs*/) {
  // The patience of a connect: a server that answers nothing for that long is passed over.
  const auto patience = connectTimeoutOf(settings_->connect, settings_->connect.hosts.size());
  asio::steady_timer timer(loop_.io());
  const Context::Watch stop(lifetime_, [&timer] { timer.cancel(); });
  while (!closed_ && !waiters_.empty()) {
    const Clock::time_point due = std::max(lastProgress_, lastProbe_) + patience;
    if (Clock::now() >= due) {
      // Every server of the list has its own connect deadline: the attempt needs no other.
      const Error failed = co_await probe(Clock::time_point::max());
      if (failed && !closed_) {
        log::warn("look for a database server", {{"error", failed}});
      }
      continue;
    }
    timer.expires_at(due);
    const auto waited = co_await timer.async_wait(kAwaitTuple);
    static_cast<void>(waited);
  }
  watchingStall_ = false;
  finishIfClosed();
}

Task<Error> Shard::probe(Clock::time_point deadline) {
  lastProbe_ = Clock::now();
  Context attempt(lifetime_, deadline);
  auto opened = co_await Connection::open(attempt, loop_.io(), *settings_, *canceller_);
  if (closed_) {
    co_return ErrClosed();
  }
  if (!opened) {
    co_return opened.error();
  }
  countOpened();
  Pooled pooled = admit(std::move(*opened));
  const int freed = reached(pooled.connection->server());
  // On the same server with every slot taken, the probe only showed that the server answers.
  if (open_ < limits_.maxConns) {
    ++open_;
    release(std::move(pooled));
  }
  freeSlots(freed);
  co_return Error();
}

int Shard::severLent(const std::function<bool(const Connection&)>& which, const Error& reason) {
  int freed = 0;
  for (Lent& lent : lent_) {
    Connection* const connection = lent.pooled.connection.get();
    if (!connection->severed() && which(*connection)) {
      connection->sever(Error::Wrap(connection->server() + ": ", reason));
      --open_;
      ++severing_;
      ++unreplaced_;
      ++freed;
    }
  }
  return freed;
}

}  // namespace qora::pg
