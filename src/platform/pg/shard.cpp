/*
 * Hands the connections of one loop to callers and takes them back. A statement passes refusal(),
 * then take() and acquire(), which finds an idle connection, opens one in a free slot, joins one
 * in use or waits in line. The Lease it gets ends in leave(), and from there the connection goes
 * through release() to the next waiter, to idle_ or away. open_ counts slots, connects under way
 * included. Once started, the lists and counters are used on the loop's thread without locks, so
 * they may change at every co_await and must be read again after it.
 */
#include "platform/pg/shard.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "platform/pg/database.hpp"

namespace qora::pg {

namespace {

// Callers that may wait for a connection at once: past it they fail at once instead.
constexpr std::size_t kMinWaiterCap = 256;
// Matters only above 64 connections: a limit of 8 gives 32 and the cap stays 256, a limit of 100
// gives 400.
constexpr std::size_t kWaitersPerConnection = 4;
// Bound on a connect made by the upkeep, which has no caller's deadline.
constexpr auto kMinUpkeepConnectTime = std::chrono::seconds(1);
// A connection idle this long is probed (one poll) before it is handed out: a server that
// went away has had time to say so. Busier connections skip the system call; if one of them
// died, its caller gets the error and the connection is dropped.
constexpr auto kProbeIdleAfter = std::chrono::milliseconds(100);
// A connection whose first statement on the wire has waited this long for its answer takes no
// more: something holds it up, and whatever joined would wait as long. The clock restarts at
// every answer, so a busy connection keeps taking callers at any round trip; far below a lock
// wait.
constexpr auto kJoinPatience = std::chrono::milliseconds(5);
// How long answers owed to callers who left are waited for before the connection is given up.
constexpr auto kDrainTime = std::chrono::seconds(1);

}  // namespace

// A caller waiting in line; handed either a connection or a free slot to open one in.
struct Shard::Waiter : WaiterHook {
  explicit Waiter(Shard& owner) : shard(owner), wake(owner.loop_.io(), Clock::time_point::max()) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A caller's frame destroyed while it waits (the loop ending) leaves no dangling link.
  ~Waiter() {
    if (is_linked()) {
      shard.waiters_.erase(Waiters::s_iterator_to(*this));
    }
  }

  // At most one of `handed`, `slot` and `offeredBy` is set: whoever sets one takes the waiter out
  // of the line first, so nobody else finds it there.
  Shard& shard;
  asio::steady_timer wake;       // never expires: cancel() wakes the caller
  Connection* handed = nullptr;  // in lent_, with this caller counted on it
  // The slot is already counted in open_ for this caller, who must open a connection in it or give
  // it back.
  bool slot = false;
  bool quick = false;
  bool takesOffers = false;
  std::shared_ptr<Shard> offeredBy;  // a peer with a connection for this caller
};

// One caller's use of a connection in use; the last lease to end gives the connection back.
class Shard::Lease {
 public:
  // The caller must already be counted on the connection by addCaller() with the same `quick`; the
  // lease only undoes that count.
  Lease(Shard& shard, Connection& connection, bool quick)
      : shard_(&shard), connection_(&connection), quick_(quick) {}
  // The source is left empty, so that a moved lease leaves the connection once, not twice.
  Lease(Lease&& other) noexcept
      : shard_(other.shard_),
        connection_(std::exchange(other.connection_, nullptr)),
        quick_(other.quick_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (connection_ != nullptr) {
      shard_->leave(*connection_, quick_);
    }
  }

  Connection& connection() { return *connection_; }

 private:
  Shard* shard_;
  Connection* connection_;
  bool quick_;
};

// The caller's context, ended early by close() as well.
class Shard::Scope {
 public:
  Scope(Context& ctx, Context& lifetime)
      : op(ctx, ctx.deadline()), closing_(lifetime, Ender{&op}) {}

  Context op;

 private:
  struct Ender {
    Context* context;
    void operator()() const { context->cancel(); }
  };
  // Declared after `op` and so destroyed before it: Ender points at `op`, which has to outlive the
  // watch.
  Context::Watch<Ender> closing_;
};

Shard::Shard(Loop& loop, ShardLimits limits, std::shared_ptr<const DatabaseSettings> settings,
             std::shared_ptr<CancelWorker> canceller, PoolMetrics metrics)
    : loop_(loop),
      limits_(limits),
      waiterCap_(std::max(kMinWaiterCap,
                          kWaitersPerConnection * static_cast<std::size_t>(limits.maxConns))),
      settings_(std::move(settings)),
      canceller_(std::move(canceller)),
      lifetime_(loop.wheel()),
      jitter_(std::random_device()()),
      metrics_(metrics) {
  idle_.reserve(static_cast<std::size_t>(limits.maxConns));
}

// Defined here because Waiter, the element type of waiters_, is only declared in the header.
Shard::~Shard() = default;

const Error& ErrOffered() {
  static const Error error = Error::New("a connection is offered on another loop");
  return error;
}

// Each flag is set before its coroutine is spawned, so a close() that comes before the coroutine
// first runs still waits for it in finishIfClosed().
void Shard::start() {
  maintaining_ = true;
  asio::co_spawn(loop_.io(), maintain(shared_from_this()), asio::detached);
  watchingSilence_ = true;
  asio::co_spawn(loop_.io(), silenceWatch(shared_from_this()), asio::detached);
}

Error Shard::refusal() const {
  if (closed_) {
    return ErrClosed();
  }
  if (common_->silent.load(std::memory_order_relaxed)) {
    return ErrNotAnswering();
  }
  return {};
}

Task<Result<Shard::Lease>> Shard::take(const Context& ctx, Context& op,
                                       std::shared_ptr<Shard>* offered, bool quick) {
  const Clock::time_point asked = Clock::now();
  auto lease = co_await acquire(op, offered, quick);
  // An offer is not an outcome: the caller goes on to a peer, so neither a wait nor a failure is
  // recorded here.
  if (!lease && lease.error() == ErrOffered()) {
    co_return lease.error();
  }
  metrics_.acquireTime.observe(Clock::now() - asked);
  if (!lease) {
    countFailure(lease.error(), true);
    co_return explain(ctx, lease.error());
  }
  co_return std::move(lease);
}

// Must run while the caller's lease is held, since the end of the lease may destroy the
// connection. A failure that leaves the connection healthy still counts as word from the server.
void Shard::settle(const Error& failed, const Connection& connection) {
  if (!failed || connection.healthy()) {
    heard(Clock::now());
  }
  if (failed) {
    countFailure(failed, !connection.healthy());
  }
}

Task<Result<Row>> Shard::queryRow(Context& ctx, const Statement& statement,
                                  std::span<const std::string_view> params,
                                  std::shared_ptr<Shard>* offered) {
  if (Error refused = refusal()) {
    co_return refused;
  }
  Scope scope(ctx, lifetime_);
  auto lease = co_await take(ctx, scope.op, offered, statement.quick);
  if (!lease) {
    co_return lease.error();
  }
  Connection& connection = lease->connection();
  auto row = co_await connection.queryRow(scope.op, statement, params);
  settle(row.error(), connection);
  if (!row) {
    co_return explain(ctx, row.error());
  }
  co_return row;
}

Task<std::vector<Result<Row>>> Shard::queryRows(Context& ctx, std::span<const Query> queries,
                                                std::shared_ptr<Shard>* offered) {
  std::vector<Result<Row>> rows;
  if (Error refused = refusal()) {
    rows = failedRows(queries.size(), refused);
    co_return rows;
  }
  Scope scope(ctx, lifetime_);
  // One statement that is not quick makes the batch slow, as the batch shares a connection and
  // would hold up whoever joined it.
  auto lease = co_await take(ctx, scope.op, offered, allQuick(queries));
  if (!lease) {
    rows = failedRows(queries.size(), lease.error());
    co_return rows;
  }
  Connection& connection = lease->connection();
  rows = co_await connection.queryRows(scope.op, queries);
  Error failed;
  for (Result<Row>& row : rows) {
    if (!row) {
      // The batch is counted once, by its first real failure: for a row, no rows, error A and
      // error B, `failed` is A. It is taken before explain() rewrites the answer below.
      if (!failed && !row.error().Is(ErrNoRows())) {
        failed = row.error();
      }
      row = explain(ctx, row.error());
    }
  }
  settle(failed, connection);
  co_return rows;
}

Task<Error> Shard::ping(Context& ctx, std::shared_ptr<Shard>* offered) {
  if (Error refused = refusal()) {
    co_return refused;
  }
  Scope scope(ctx, lifetime_);
  // Not quick, so a ping gets a connection to itself and nobody joins it while it runs.
  auto lease = co_await take(ctx, scope.op, offered, false);
  if (!lease) {
    co_return lease.error();
  }
  Connection& connection = lease->connection();
  const Error failed = co_await connection.ping(scope.op);
  settle(failed, connection);
  if (failed) {
    co_return explain(ctx, failed);
  }
  co_return Error();
}

// The first match decides: a deadline counts as a timeout whatever state the connection is in, and
// even while the pool closes.
void Shard::countFailure(const Error& error, bool connectionFailed) {
  if (error.Is(ErrNoRows())) {
    return;  // an answer, not a failure
  }
  if (error.Is(ErrDeadlineExceeded())) {
    metrics_.timeouts.add();
  } else if (error.Is(ErrCanceled()) || closed_) {
    return;  // the caller left, or the pool is closing
  } else if (connectionFailed) {
    metrics_.connectionErrors.add();
  } else {
    metrics_.queryErrors.add();
  }
}

// Pairs openings with earlier losses: after three failed connections are dropped, the next three
// openings are reconnects and the fourth is plain growth.
void Shard::countOpened() {
  if (unreplaced_ > 0) {
    --unreplaced_;
    metrics_.reconnects.add();
  }
}

void Shard::report() {
  // Only the change since the last report is added, because the waiter total sums over all the
  // shards: a line that goes from 3 to 5 adds 2.
  const Reported now{static_cast<std::int64_t>(idle_.size()),
                     static_cast<std::int64_t>(lent_.size()),
                     static_cast<std::int64_t>(waiters_.size())};
  metrics_.idle.add(now.idle - reported_.idle);
  metrics_.inUse.add(now.inUse - reported_.inUse);
  metrics_.waiters.add(now.waiters - reported_.waiters);
  if (now.waiters != reported_.waiters) {
    common_->waiters.fetch_add(static_cast<int>(now.waiters - reported_.waiters),
                               std::memory_order_relaxed);
    waitingHint_.store(static_cast<int>(now.waiters), std::memory_order_relaxed);
  }
  reported_ = now;
  // With a limit of 8, six open and two of those idle, 2 + 8 - 6 = 4 callers could be served at
  // once.
  const int spare = closed_ ? 0 : static_cast<int>(idle_.size()) + limits_.maxConns - open_;
  // Stored only when it changed, so that peers reading the value keep their copy of the cache
  // line.
  if (spare != spare_.load(std::memory_order_relaxed)) {
    spare_.store(spare, std::memory_order_relaxed);
  }
  // With a depth of 4 and quick callers of 1 and 3 on two connections the room is 3 + 1 = 4.
  // Callers in line would take it first, so a line means none. How long statements have waited is
  // not looked at here; hasRoom() does that.
  int room = 0;
  if (!closed_ && waiters_.empty()) {
    for (const Lent& lent : lent_) {
      if (lent.slow == 0 && !lent.pooled.connection->owesAbandoned()) {
        room += std::max(0, settings_->pool.pipelineDepth - lent.callers);
      }
    }
  }
  if (room != room_.load(std::memory_order_relaxed)) {
    room_.store(room, std::memory_order_relaxed);
  }
}

bool Shard::hasSpare() const {
  return !closed_ && (!idle_.empty() || open_ < limits_.maxConns);
}

bool Shard::hasRoom() const {
  const Clock::time_point now = Clock::now();
  return !closed_ && waiters_.empty() &&
         std::any_of(lent_.begin(), lent_.end(),
                     [&](const Lent& lent) { return takesMore(lent, now); });
}

Error Shard::explain(const Context& ctx, const Error& error) const {
  // The operation was ended by close(), not by its caller.
  return closed_ && !ctx.done() && error.Is(ErrCanceled()) ? ErrClosed() : error;
}

Task<Result<Shard::Lease>> Shard::acquire(Context& op, std::shared_ptr<Shard>* offered,
                                          bool quick) {
  const Clock::time_point now = Clock::now();
  // Taken from the back, the most recently used: the surplus ages at the front until it passes the
  // idle limit. Retiring a stale connection lowers open_, so the slot it held can be used just
  // below.
  while (!idle_.empty()) {
    Pooled pooled = std::move(idle_.back());
    idle_.pop_back();
    if (fresh(pooled, now)) {
      co_return lend(std::move(pooled), quick);
    }
    retire(std::move(pooled));
  }
  if (open_ < limits_.maxConns) {
    // Reserved before the connect suspends; otherwise, with a limit of 1, a second caller arriving
    // meanwhile would open a connection too.
    ++open_;
    report();
    auto opened = co_await openInSlot(op, quick);
    co_return opened;
  }
  // Those already in line come first.
  if (quick && waiters_.empty()) {
    if (Lent* const lent = joinable(now)) {
      addCaller(*lent, quick);
      report();
      co_return Lease(*this, *lent->pooled.connection, quick);
    }
  }
  if (waiters_.size() >= waiterCap_) {
    co_return Error::New("connection pool exhausted: " + std::to_string(waiters_.size()) +
                         " callers are already waiting");
  }

  // Lives in this coroutine's frame and is linked into waiters_ in place, so it must be out of the
  // line before the frame goes.
  Waiter waiter(*this);
  waiter.quick = quick;
  waiter.takesOffers = offered != nullptr;
  // The stall clock starts when a line forms; time that passed while nobody waited must not look
  // like a stall.
  if (waiters_.empty()) {
    lastProgress_ = now;
  }
  enqueue(waiter);
  watchForStall();
  {
    const Context::Watch ended(op, [this, &waiter] {
      dequeue(waiter);
      waiter.wake.cancel();
    });
    // The result says nothing, since every wake-up is a cancel; the waiter's fields and `op` tell
    // why it came.
    const auto woken = co_await waiter.wake.async_wait(kAwaitTuple);
    static_cast<void>(woken);
  }
  dequeue(waiter);
  // An offer reserves nothing on the peer, so a caller whose time is up can just drop it.
  if (waiter.offeredBy && !op.done()) {
    *offered = std::move(waiter.offeredBy);
    co_return ErrOffered();
  }
  if (waiter.handed != nullptr) {
    Connection& handed = *waiter.handed;
    // The waker already counted this caller on the connection, so a caller who can no longer use
    // it must still leave, or the connection would stay lent.
    if (op.done()) {
      leave(handed, quick);
    } else if (handed.severed()) {
      // Its server was given up before this caller could use it.
      leave(handed, quick);
      // Starts over from the beginning, behind whoever is in line by now.
      auto again = co_await acquire(op, offered, quick);
      co_return again;
    } else {
      co_return Lease(*this, handed, quick);
    }
  } else if (waiter.slot) {
    // Passes the slot on to the next in line instead of losing it.
    if (op.done()) {
      --open_;
      slotFreed();
    } else {
      auto opened = co_await openInSlot(op, quick);
      co_return opened;
    }
  }
  const Error ended = op.err();
  co_return Error::Wrap("wait for a pooled connection: ", ended ? ended : ErrClosed());
}

// The caller has already counted the slot in open_; every path that fails gives it back through
// slotFreed().
Task<Result<Shard::Lease>> Shard::openInSlot(Context& op, bool quick) {
  if (common_->silent.load(std::memory_order_relaxed)) {
    --open_;
    slotFreed();
    co_return ErrNotAnswering();
  }
  // A context of its own, so that the connect can be ended through connects_ without ending the
  // caller's operation.
  Context attempt(op, op.deadline());
  connects_.push_back({&attempt, Clock::now()});
  auto opened = co_await Connection::open(attempt, loop_.io(), *settings_, *canceller_);
  // Found again by address, as other connects may have come and gone during the wait. The entry
  // has to go before `attempt` does.
  std::erase_if(connects_,
                [&attempt](const Connect& connect) { return connect.attempt == &attempt; });
  if (!opened) {
    --open_;
    slotFreed();
    if (!op.done() && common_->silent.load(std::memory_order_relaxed)) {
      co_return ErrNotAnswering();  // ended by the silence, not by the caller
    }
    co_return opened.error();
  }
  countOpened();
  Pooled pooled = admit(std::move(*opened));
  // The freed slots are handed out last: lend() first lets quick callers at the head of the line
  // go behind the new connection, and the slots go to those still waiting.
  const int freed = reached(pooled.connection->server());
  Lease lease = lend(std::move(pooled), quick);
  freeSlots(freed);
  co_return std::move(lease);
}

Shard::Lease Shard::lend(Pooled pooled, bool quick) {
  // The connection stays where it is on the heap when its owner moves, so this reference holds; a
  // reference to a Lent does not survive lent_ growing.
  Connection& connection = *pooled.connection;
  lent_.push_back(Lent{std::move(pooled)});
  addCaller(lent_.back(), quick);
  // Callers that lined up while it opened may go behind this one.
  admitWaiters(lent_.back());
  report();
  return Lease(*this, connection, quick);
}

// Each call must be matched by one leave() with the same `quick`, or the counts drift and the
// connection is never given back.
void Shard::addCaller(Lent& lent, bool quick) {
  ++lent.callers;
  if (!quick) {
    ++lent.slow;
  }
}

// The caller already there counts: a depth of 1 lets nobody join, a depth of 4 lets three quick
// callers join the first.
bool Shard::takesMore(const Lent& lent, Clock::time_point now) const {
  return lent.slow == 0 && lent.callers < settings_->pool.pipelineDepth &&
         lent.pooled.connection->takesMore(now, kJoinPatience);
}

// On a tie the earlier entry wins: callers of 2, 1 and 1 pick the second. The pointer is good only
// until lent_ changes.
Shard::Lent* Shard::joinable(Clock::time_point now) {
  Lent* best = nullptr;
  for (Lent& lent : lent_) {
    if (takesMore(lent, now) && (best == nullptr || lent.callers < best->callers)) {
      best = &lent;
    }
  }
  return best;
}

std::vector<Shard::Lent>::iterator Shard::lentOf(const Connection& connection) {
  return std::find_if(lent_.begin(), lent_.end(), [&connection](const Lent& lent) {
    return lent.pooled.connection.get() == &connection;
  });
}

// The connection must be in lent_, with this caller counted on it.
void Shard::leave(Connection& connection, bool quick) {
  Lent& lent = *lentOf(connection);
  --lent.callers;
  if (!quick) {
    --lent.slow;
  }
  if (lent.callers > 0) {
    admitWaiters(lent);
    return;
  }
  // Until the drain ends the connection stays in lent_ with no callers, out of reach of those who
  // take from idle_.
  if (connection.owesAbandoned()) {
    asio::co_spawn(loop_.io(), drain(shared_from_this(), &connection), asio::detached);
    return;
  }
  giveBack(connection);
}

// Stops at the first waiter that is not quick, so nobody overtakes it: with a depth of 4, one
// caller aboard and a line of quick, quick, slow, quick, two get in and the last stays behind the
// slow one.
void Shard::admitWaiters(Lent& lent) {
  const Clock::time_point now = Clock::now();
  while (!waiters_.empty() && waiters_.front().quick && takesMore(lent, now)) {
    Waiter* const waiter = &waiters_.front();
    dequeue(*waiter);
    addCaller(lent, true);
    waiter->handed = lent.pooled.connection.get();
    waiter->wake.cancel();
  }
  report();
}

Task<void> Shard::drain(std::shared_ptr<Shard> /*keeps the shard alive while it runs*/,
                        Connection* connection) {
  {
    // Derived from lifetime_, so close() cuts the drain short. Whether the connection can be used
    // again is then decided in release().
    Context ctx(lifetime_, Clock::now() + kDrainTime);
    co_await connection->drain(ctx);
  }
  giveBack(*connection);
}

void Shard::giveBack(const Connection& connection) {
  const auto it = lentOf(connection);
  Pooled pooled = std::move(it->pooled);
  lent_.erase(it);
  release(std::move(pooled));
}

Shard::Pooled Shard::admit(std::unique_ptr<Connection> connection) {
  const PoolSettings& settings = settings_->pool;
  // The random extra keeps connections opened together from expiring together: one hour with ten
  // minutes of jitter gives 60 to 70 minutes.
  std::chrono::nanoseconds lifetime = settings.maxConnLifetime;
  if (settings.maxConnLifetimeJitter.count() > 0) {
    std::uniform_int_distribution<std::int64_t> spread(0, settings.maxConnLifetimeJitter.count());
    lifetime += std::chrono::nanoseconds(spread(jitter_));
  }
  const Clock::time_point now = Clock::now();
  lastProgress_ = now;
  heard(now);
  return Pooled{std::move(connection), now + lifetime, now};
}

// The order matters: the probe comes last and runs only for a connection that nothing else rules
// out and that has been idle for 100 ms or more.
bool Shard::fresh(const Pooled& pooled, Clock::time_point now) const {
  const Clock::duration idle = now - pooled.idleSince;
  return now < pooled.expiresAt && idle < settings_->pool.maxConnIdleTime &&
         pooled.connection->reusable() &&
         (idle < kProbeIdleAfter || pooled.connection->quietWhileIdle());
}

void Shard::release(Pooled pooled) {
  if (pooled.connection->severed()) {
    // Its slot was freed when it was severed.
    pooled.connection.reset();
    --severing_;
    report();
    finishIfClosed();
    return;
  }
  const Clock::time_point now = Clock::now();
  lastProgress_ = now;
  if (pooled.connection->lostServer()) {
    // The idle connections to that server went the same way (a failover, a restart): let the
    // next callers connect afresh, through the host list, instead of finding out one by one.
    retireIdleOn(pooled.connection->server());
  }
  // The slot is handed on rather than the connection, so a waiter opens a new one in it; once the
  // pool is closed it just goes.
  if (closed_ || now >= pooled.expiresAt || !pooled.connection->reusable()) {
    retire(std::move(pooled));
    report();
    slotFreed();
    return;
  }
  pooled.idleSince = now;
  // The first in line gets the connection whether quick or not; if it is quick, the quick callers
  // right behind it may follow.
  if (!waiters_.empty()) {
    Waiter* const waiter = &waiters_.front();
    dequeue(*waiter);
    waiter->handed = pooled.connection.get();
    lent_.push_back(Lent{std::move(pooled)});
    Lent& lent = lent_.back();
    addCaller(lent, waiter->quick);
    waiter->wake.cancel();
    admitWaiters(lent);
    report();
    return;
  }
  idle_.push_back(std::move(pooled));
  report();
  offerToPeers();
}

// Expired or long idle connections are not failures and leave unreplaced_ alone. The freed slot is
// neither reported nor handed on here; that is the caller's part.
void Shard::retire(Pooled pooled) {
  if (!pooled.connection->reusable() || pooled.connection->lostServer()) {
    ++unreplaced_;
  }
  pooled.connection.reset();
  --open_;
}

// Call after open_ was lowered. For a waiter the slot is counted again at once, so no other caller
// can take it before the waiter runs.
void Shard::slotFreed() {
  if (!waiters_.empty() && !closed_) {
    Waiter* const waiter = &waiters_.front();
    dequeue(*waiter);
    ++open_;
    waiter->slot = true;
    waiter->wake.cancel();
    return;
  }
  report();
  offerToPeers();
  finishIfClosed();
}

void Shard::offerToPeers() {
  // One load on the common path: callers rarely wait anywhere.
  if (closed_ || common_->waiters.load(std::memory_order_relaxed) <= 0) {
    return;
  }
  std::shared_ptr<Shard> busiest;
  // Starting at 0 leaves out peers whose line looks empty; the hints may be out of date, which at
  // worst wastes an offer.
  int mostWaiting = 0;
  for (const std::weak_ptr<Shard>& weak : peers_) {
    std::shared_ptr<Shard> peer = weak.lock();
    if (peer && peer->waitingHint() > mostWaiting) {
      mostWaiting = peer->waitingHint();
      busiest = std::move(peer);
    }
  }
  if (busiest) {
    // The peer's line may be touched only on its own loop. The captured pointers keep both shards
    // alive until the offer is delivered.
    asio::post(busiest->loop().io(),
               [busiest, self = shared_from_this()]() mutable { busiest->offer(std::move(self)); });
  }
}

void Shard::offer(std::shared_ptr<Shard> peer) {
  if (closed_) {
    return;
  }
  // Callers that take no offers are passed over and keep their place. The loop has to end after
  // the dequeue, which unlinks the element it stands on; if nobody is left to take the offer, it
  // lapses.
  for (Waiter& waiter : waiters_) {
    if (waiter.takesOffers) {
      dequeue(waiter);
      waiter.offeredBy = std::move(peer);
      waiter.wake.cancel();
      return;
    }
  }
}

void Shard::enqueue(Waiter& waiter) {
  waiters_.push_back(waiter);
  report();
}

// Harmless to repeat: the waker, the end of the caller's context and acquire() itself may each
// call it for the same waiter.
void Shard::dequeue(Waiter& waiter) {
  if (!waiter.is_linked()) {
    return;
  }
  waiters_.erase(Waiters::s_iterator_to(waiter));
  report();
}

Task<void> Shard::maintain(std::shared_ptr<Shard> /*keeps the shard alive while it runs*/) {
  asio::steady_timer timer(loop_.io());
  const Context::Watch stop(lifetime_, [&timer] { timer.cancel(); });
  while (!closed_) {
    // Pruned before topping up, so that a round replaces what it drops: with a minimum of 2 and
    // one of two connections expired, one is opened right away.
    pruneIdle();
    co_await topUp();
    // close() may have run during topUp(); its cancel found no wait to end, and without this check
    // the timer would sleep a full period.
    if (closed_) {
      break;
    }
    timer.expires_after(settings_->pool.healthCheckPeriod);
    const auto waited = co_await timer.async_wait(kAwaitTuple);
    static_cast<void>(waited);
  }
  maintaining_ = false;
  finishIfClosed();
}

void Shard::pruneIdle() {
  const Clock::time_point now = Clock::now();
  // Stable, so the connections kept stay in order of use, with the most recent at the back where
  // acquire() takes them.
  auto stale = std::stable_partition(idle_.begin(), idle_.end(),
                                     [&](const Pooled& pooled) { return fresh(pooled, now); });
  for (auto it = stale; it != idle_.end(); ++it) {
    retire(std::move(*it));
  }
  idle_.erase(stale, idle_.end());
  report();
}

void Shard::retireIdleOn(const std::string& server) {
  auto lost = std::stable_partition(idle_.begin(), idle_.end(), [&](const Pooled& pooled) {
    return pooled.connection->server() != server;
  });
  for (auto it = lost; it != idle_.end(); ++it) {
    retire(std::move(*it));
  }
  idle_.erase(lost, idle_.end());
  report();
}

Task<void> Shard::topUp() {
  // A health check period of 100 ms still leaves a connect one second; the default of one minute
  // is used as it is.
  const auto bound =
      std::max<Clock::duration>(settings_->pool.healthCheckPeriod, kMinUpkeepConnectTime);
  while (!closed_ && open_ < limits_.minConns) {
    ++open_;
    Context attempt(lifetime_, Clock::now() + bound);
    auto opened = co_await Connection::open(attempt, loop_.io(), *settings_, *canceller_);
    // Gives up until the next health check instead of trying again at once against a server that
    // may be down.
    if (!opened) {
      --open_;
      slotFreed();
      if (!closed_) {
        log::warn("open pooled connection", {{"error", opened.error()}});
      }
      co_return;
    }
    countOpened();
    Pooled pooled = admit(std::move(*opened));
    const int freed = reached(pooled.connection->server());
    // Goes through release() so that a waiting caller gets it first, and so that a pool closed
    // during the connect drops it.
    release(std::move(pooled));
    freeSlots(freed);
  }
}

void Shard::close(std::function<void()> done) {
  // Both are set before the cancel, because the work it ends looks at closed_ to report
  // ErrClosed() and to keep freed slots from going to waiters. Connections in use are not touched
  // here; they come back through release() and are retired there.
  closeDone_ = std::move(done);
  closed_ = true;
  // Ends every wait: callers in line, connects, statements and the upkeep's timer.
  lifetime_.cancel();
  while (!idle_.empty()) {
    Pooled pooled = std::move(idle_.back());
    idle_.pop_back();
    retire(std::move(pooled));
  }
  report();
  finishIfClosed();
}

// Called wherever one of these conditions may have just come true; the last to do so ends the
// close. Severed connections are counted apart, as they have already left open_.
void Shard::finishIfClosed() {
  if (closed_ && open_ == 0 && severing_ == 0 && !maintaining_ && !watchingStall_ &&
      !watchingSilence_ && closeDone_) {
    // Moved out and cleared before the call, so that `done` runs once even if it leads back here.
    const std::function<void()> done = std::move(closeDone_);
    closeDone_ = nullptr;
    done();
  }
}

}  // namespace qora::pg
