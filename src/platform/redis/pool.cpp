#include "platform/redis/pool.hpp"

#include "platform/redis/errors.hpp"

namespace qora::redis {

// A command waiting for a connection, in the pool's line while it waits.
struct Pool::Waiter : WaiterHook {
  explicit Waiter(Pool& owner) : pool(owner), timer(owner.loop_.io()) {
    pool.waiters_.push_back(*this);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (is_linked()) {
      pool.waiters_.erase(Waiters::s_iterator_to(*this));
    }
  }

  Pool& pool;
  asio::steady_timer timer;      // the wait itself; cancelled to wake the command
  std::optional<Lease> granted;  // set when a connection (or room for one) is handed over
  bool closed = false;
};

Lease::~Lease() {
  if (pool_ != nullptr) {
    pool_->release(std::move(connection_));
  }
}

Pool::Pool(Loop& loop, std::shared_ptr<const Settings> settings)
    : loop_(loop), settings_(std::move(settings)) {}

Pool::~Pool() = default;

Task<Result<Lease>> Pool::acquire(Context& ctx) {
  if (closed_) {
    co_return ErrClosed();
  }
  if (ctx.done()) {
    co_return ctx.err();
  }
  auto ready = take();
  if (ready) {
    co_return std::move(*ready);
  }
  if (waiters_.size() >= options().maxWaiters) {
    co_return ErrPoolQueueFull();
  }
  Waiter waiter(*this);
  waiter.timer.expires_after(options().poolTimeout);
  Context::Watch watch(ctx, [&waiter] { waiter.timer.cancel(); });
  co_await waiter.timer.async_wait(kAwaitTuple);
  if (waiter.granted) {
    if (ctx.done()) {
      co_return ctx.err();  // the waiter gives the lease back
    }
    co_return std::move(*waiter.granted);
  }
  if (waiter.closed) {
    co_return ErrClosed();
  }
  if (ctx.done()) {
    co_return ctx.err();
  }
  co_return ErrPoolTimeout();
}

std::optional<Lease> Pool::take() {
  if (!idle_.empty()) {
    // Takes the connection returned last, which leaves the longest unused ones at the front.
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection));
  }
  if (open_ < options().poolSize) {
    ++open_;
    return Lease(*this, std::make_unique<Connection>(loop_, *settings_));
  }
  return std::nullopt;
}

void Pool::release(std::unique_ptr<Connection> connection) {
  if (connection->health() == Connection::Health::kNetworkFailure) {
    ++unreplaced_;
    // The idle connections most likely broke the same way (a server restart, say): let the
    // next commands start on fresh ones instead of finding that out one by one.
    dropIdle();
  }
  if (closed_ || !connection->reusable() || (server_ && connection->server() != *server_)) {
    connection.reset();
  }
  if (closed_) {
    --open_;
    return;
  }
  // The slot passes straight to the waiter, so open_ stays as it is even when a new connection
  // replaces a dropped one.
  if (Waiter* waiter = popWaiter()) {
    if (!connection) {
      connection = std::make_unique<Connection>(loop_, *settings_);
    }
    waiter->granted.emplace(Lease(*this, std::move(connection)));
    waiter->timer.cancel();
    return;
  }
  if (connection) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
}

void Pool::opened(const Address& server) {
  // The master has moved, so idle connections to the old one go now; those still lent out are
  // caught by the comparison in release().
  if (server_ && *server_ != server) {
    dropIdle();
  }
  server_ = server;
  if (unreplaced_ > 0) {
    --unreplaced_;
    settings_->metrics.reconnects.add();
  }
}

void Pool::dropIdle() {
  // With 10 open and 3 of them idle, open_ becomes 7 and unreplaced_ grows by 3, so the next three
  // successful openings count as reconnects.
  open_ -= idle_.size();
  unreplaced_ += idle_.size();
  idle_.clear();
}

void Pool::close() {
  // Set first, so that connections still lent out are dropped when they come back; close() does
  // not wait for them.
  closed_ = true;
  dropIdle();
  while (Waiter* waiter = popWaiter()) {
    waiter->closed = true;
    waiter->timer.cancel();
  }
}

Pool::Waiter* Pool::popWaiter() {
  if (waiters_.empty()) {
    return nullptr;
  }
  Waiter& waiter = waiters_.front();
  waiters_.pop_front();
  return &waiter;
}

}  // namespace qora::redis
