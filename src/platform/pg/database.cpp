/*
 * Spreads the process's database calls over one shard per loop and moves a call to another loop
 * when its own shard has nothing free. `Open` builds the shards in three steps: create them,
 * introduce them to each other, start them. A call then finds the shard of the loop it runs on,
 * wraps its work in a lambda and hands it to `run`, which picks home or a lender. `shards_` does
 * not change after construction, so loops read it without a lock. `closed_` is the one member that
 * changes, and it is atomic.
 */
#include "platform/pg/database.hpp"

#include <future>

#include "platform/pg/borrowed_call.hpp"
#include "platform/pg/database_settings.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg {

namespace {

// Cancel requests waiting to be sent; more are dropped (their connections are closed anyway).
constexpr std::size_t kCancelQueue = 64;
// A ping finds a server that answered a statement this recently there without asking it.
constexpr auto kHeardRecently = std::chrono::seconds(1);

}  // namespace

// Built on first use and then shared, so callers get a reference to one object; the language makes
// that first use safe from several threads.
const Error& ErrClosed() {
  static const Error error = Error::New("database is closed");
  return error;
}

const Error& ErrInvalidData() {
  static const Error error = Error::New("invalid data");
  return error;
}

Result<std::unique_ptr<Database>> Database::Open(LoopGroup& loops, std::string_view url,
                                                 PoolMetrics metrics) {
  // Besides having nowhere to run a statement, zero loops would make `shardLimits` divide by zero.
  if (loops.size() == 0) {
    return Error::New("the database needs at least one loop");
  }
  auto parsed = parseDatabaseURL(url, LoopGroup::defaultSize());
  if (!parsed) {
    return parsed.error();
  }
  // Shared by the shards of all loops, and const, so that they can read it at the same time
  // without a lock.
  const auto settings = std::make_shared<const DatabaseSettings>(std::move(*parsed));
  const auto canceller = std::make_shared<CancelWorker>(kCancelQueue);
  std::vector<std::shared_ptr<Shard>> shards;
  for (unsigned i = 0; i < loops.size(); ++i) {
    shards.push_back(std::make_shared<Shard>(loops[i], shardLimits(settings->pool, i, loops.size()),
                                             settings, canceller, metrics));
  }
  const auto common = std::make_shared<Shard::Common>();
  // A second pass, because a shard can only be told its peers once they all exist. The peers are
  // weak pointers: shared ones would form cycles that keep the shards alive after the database is
  // gone.
  for (const auto& shard : shards) {
    std::vector<std::weak_ptr<Shard>> peers;
    for (const auto& other : shards) {
      if (other != shard) {
        peers.push_back(other);
      }
    }
    shard->join(std::move(peers), common);
  }
  // Starts only after the last `join`, so that no shard begins its work before it knows its peers.
  for (const auto& shard : shards) {
    shard->start();
  }
  return std::make_unique<Database>(PrivateTag{}, std::move(shards));
}

Database::Database(PrivateTag, std::vector<std::shared_ptr<Shard>> shards)
    : shards_(std::move(shards)) {}

Database::~Database() = default;

// Compares loops by address. The result is null on a thread that runs none of the group's loops,
// which the callers turn into an error.
std::shared_ptr<Shard> Database::shardOfThisLoop() const {
  const Loop* const loop = Loop::current();
  for (const auto& shard : shards_) {
    if (&shard->loop() == loop) {
      return shard;
    }
  }
  return nullptr;
}

std::shared_ptr<Shard> Database::lenderFor(const Shard& home, bool quick) const {
  // Starting at 0 leaves out shards with nothing to offer, and the strict comparison keeps the
  // earlier shard on a tie: hints of 0, 2 and 2 pick the second. The other shards go on working
  // meanwhile, so the answer may be out of date when it is used.
  const auto most = [&](auto hint) {
    std::shared_ptr<Shard> lender;
    int mostFound = 0;
    for (const auto& shard : shards_) {
      if (shard.get() != &home && hint(*shard) > mostFound) {
        mostFound = hint(*shard);
        lender = shard;
      }
    }
    return lender;
  };
  std::shared_ptr<Shard> lender = most([](const Shard& shard) { return shard.spareHint(); });
  if (!lender && quick && !home.hasRoom()) {
    lender = most([](const Shard& shard) { return shard.roomHint(); });
  }
  return lender;
}

// `operation` may be called twice, first on home and then on a lender, so it must be copyable and
// must set the offered shard only when home has not run the statement.
template <class R, class Operation>
Task<R> Database::run(Shard& home, Context& ctx, bool quick, Operation operation) {
  // The common case stays on this loop; only a caller that would wait looks at the others.
  std::shared_ptr<Shard> lender = home.hasSpare() ? nullptr : lenderFor(home, quick);
  if (!lender) {
    // Home may fill `lender` while the caller waits there. Its outcome is then dropped, and the
    // operation starts afresh on the shard that made the offer.
    auto outcome = co_await operation(home, ctx, &lender);
    if (!lender) {
      co_return outcome;
    }
  }
  // The null pointer leaves the lender no way to pass the call on, so a call changes loops at most
  // once.
  const auto onLender = [operation](Shard& shard, Context& lenderCtx) {
    return operation(shard, lenderCtx, nullptr);
  };
  auto outcome = co_await borrow<R>(std::move(lender), ctx, onLender);
  co_return outcome;
}

Task<Result<Row>> Database::queryRow(Context& ctx, const Statement& statement,
                                     std::span<const std::string_view> params) {
  const std::shared_ptr<Shard> shard = shardOfThisLoop();
  if (!shard) {
    co_return Error::New("queryRow called outside the database's loops");
  }
  const auto query = [&statement, params](Shard& on, Context& onCtx,
                                          std::shared_ptr<Shard>* offered) {
    return on.queryRow(onCtx, statement, params, offered);
  };
  auto row = co_await run<Result<Row>>(*shard, ctx, statement.quick, query);
  co_return row;
}

Task<std::vector<Result<Row>>> Database::queryRows(Context& ctx, std::span<const Query> queries) {
  const std::shared_ptr<Shard> shard = shardOfThisLoop();
  if (!shard) {
    co_return failedRows(queries.size(),
                         Error::New("queryRows called outside the database's loops"));
  }
  const auto query = [queries](Shard& on, Context& onCtx, std::shared_ptr<Shard>* offered) {
    return on.queryRows(onCtx, queries, offered);
  };
  // The batch moves as a whole, so one flag has to speak for all its queries.
  auto rows = co_await run<std::vector<Result<Row>>>(*shard, ctx, allQuick(queries), query);
  co_return rows;
}

Task<Error> Database::ping(Context& ctx) {
  const std::shared_ptr<Shard> shard = shardOfThisLoop();
  if (!shard) {
    co_return Error::New("ping called outside the database's loops");
  }
  // Every connection busy while the server answers them: it is there, and a ping would only
  // take a connection from the callers in line.
  if (!closed_.load(std::memory_order_relaxed) && !shard->hasSpare() && !lenderFor(*shard, false) &&
      Shard::Clock::now() - shard->heardAnywhere() < kHeardRecently) {
    co_return Error();
  }
  const auto ping = [](Shard& on, Context& onCtx, std::shared_ptr<Shard>* offered) {
    return on.ping(onCtx, offered);
  };
  // Not quick, so a ping is lent only to a shard with something spare, not to one where it would
  // join connections in use.
  const Error failed = co_await run<Error>(*shard, ctx, false, ping);
  co_return failed;
}

std::size_t Database::maxConnections() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    total += static_cast<std::size_t>(shard->maxConns()) + 1;
  }
  return total;
}

void Database::close() {
  // Only the first call does the work; a later one returns at once, even while the first still
  // waits.
  if (closed_.exchange(true)) {
    return;
  }
  // Every shard is told to close before the first wait, so they close side by side. On a loop's
  // own thread the wait would block the very loop that has to run the posted close.
  std::vector<std::future<void>> finished;
  for (const auto& shard : shards_) {
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    asio::post(shard->loop().io(), [shard, done] { shard->close([done] { done->set_value(); }); });
  }
  for (auto& shardFinished : finished) {
    shardFinished.wait();
  }
}

}  // namespace qora::pg
