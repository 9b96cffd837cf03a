#include "platform/redis/client.hpp"

#include <algorithm>
#include <array>
#include <latch>

#include "base/log.hpp"
#include "platform/redis/pool.hpp"

namespace qora::redis {

namespace {

// The outcome of one try of a command.
struct Attempt {
  Result<Reply> result;
  bool retry;
  bool answered = false;  // the server replied, if only with an error
};

// Replies that say the server cannot serve the command right now but soon will.
bool transientReply(const Error& error) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"LOADING", "READONLY", "MASTERDOWN",
                                                             "TRYAGAIN", "CLUSTERDOWN"};
  const std::string_view message = error.message();
  // The prefix must be the whole first word: "LOADING data" matches, "LOADINGX" does not.
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [message](std::string_view prefix) {
    return message.starts_with(prefix) &&
           (message.size() == prefix.size() || message[prefix.size()] == ' ');
  });
}

// How long a write may wait for a replica to acknowledge it.
constexpr std::string_view kReplicaWaitMillis = "250";

// A nil reply is an answer, not a failure, and an ended context leaves no time for another try.
// After that the connection's health decides, and the text of the error matters only while the
// connection is good. A command whose connection broke may already have run on the server, so a
// retry can run it a second time.
bool worthRetrying(const Error& error, const Connection& connection, const Context& ctx) {
  if (!error || error == ErrNil() || ctx.done()) {
    return false;
  }
  switch (connection.health()) {
    case Connection::Health::kNetworkFailure:
      return true;
    case Connection::Health::kUnusable:
      return false;
    case Connection::Health::kGood:
      break;
  }
  return transientReply(error);
}

// Waits until one replica has what the connection wrote so far; see replicatedCommand().
Task<void> awaitReplica(Context& ctx, Connection& connection) {
  // WAIT covers the writes of the connection it is sent on, so it must use the same one as the
  // command. It answers with the number of replicas that acknowledged. A failure here is only
  // logged, because the write itself succeeded and its reply still goes to the caller.
  const std::array<std::string_view, 3> wait{"wait", "1", kReplicaWaitMillis};
  auto acknowledged = co_await connection.roundTrip(ctx, wait);
  if (!acknowledged) {
    log::warn("wait for a replica", {{"error", acknowledged.error()}});
  } else if (acknowledged->integer < 1) {
    log::warn("wait for a replica", {{"error", "no replica acknowledged the write in time"}});
  }
}

// `silent`: commands other than the one that asks whether the server answers again stop.
Task<Attempt> attempt(Pool& pool, Context& ctx, std::span<const std::string_view> args,
                      bool replicated, const std::atomic<bool>& silent, bool asking) {
  auto lease = co_await pool.acquire(ctx);
  if (!lease) {
    co_return Attempt{lease.error(), false};
  }
  if (!asking && silent.load(std::memory_order_relaxed)) {
    co_return Attempt{ErrNotAnswering(), false};  // it went silent while this one waited
  }
  Connection& connection = lease->connection();
  if (!connection.isOpen()) {
    auto opened = co_await connection.open(ctx);
    if (opened) {
      co_return Attempt{opened, worthRetrying(opened, connection, ctx),
                        connection.health() == Connection::Health::kGood};
    }
    pool.opened(connection.server());
  }
  auto reply = co_await connection.roundTrip(ctx, args);
  if (!reply && pool.followsSentinels() && transientReply(reply.error())) {
    connection.serverStale();
  }
  const bool retry = worthRetrying(reply.error(), connection, ctx);
  const bool answered = reply || connection.health() == Connection::Health::kGood;
  if (reply && replicated && connection.replicas() > 0) {
    co_await awaitReplica(ctx, connection);
  }
  co_return Attempt{std::move(reply), retry, answered};
}

// Waits `delay` or until the context ends; returns the context's error if it did.
Task<Error> pause(Loop& loop, Context& ctx, std::chrono::milliseconds delay) {
  asio::steady_timer timer(loop.io(), delay);
  Context::Watch watch(ctx, [&timer] { timer.cancel(); });
  // The timer's own outcome is dropped: the context alone tells whether the pause was cut short.
  co_await timer.async_wait(kAwaitTuple);
  co_return ctx.err();
}

// Raises a pool size or a number of attempts below 1 to 1.
Options sane(Options options) {
  options.poolSize = std::max<std::size_t>(options.poolSize, 1);
  options.maxAttempts = std::max(options.maxAttempts, 1);
  return options;
}

}  // namespace

std::unique_ptr<Client> Client::Create(LoopGroup& loops, std::string address, std::string password,
                                       Options options, std::optional<SentinelSettings> sentinel,
                                       ClientMetrics metrics) {
  return std::make_unique<Client>(loops, std::move(address), std::move(password), options,
                                  std::move(sentinel), std::move(metrics));
}

// The address is parsed, not kept, yet taken by value like the other settings that Create and
// its callers hand on; a client is made once per process.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Client::Client(LoopGroup& loops, std::string address, std::string password, Options options,
               std::optional<SentinelSettings> sentinel, ClientMetrics metrics)
    : settings_(std::make_shared<const Settings>(
          Settings{parseAddress(address), std::move(password), sane(options), std::move(sentinel),
                   std::move(metrics)})) {
  // Pool i runs on loop i. poolOfThisThread() and close() rely on both vectors keeping this order.
  for (unsigned i = 0; i < loops.size(); ++i) {
    loops_.push_back(&loops[i]);
    pools_.push_back(std::make_shared<Pool>(loops[i], settings_));
  }
}

Client::~Client() = default;

std::shared_ptr<Pool> Client::poolOfThisThread() const {
  Loop* const loop = Loop::current();
  // A loop of another group can have the same index, so the pointer is compared as well.
  if (loop == nullptr || loop->index() >= loops_.size() || loops_[loop->index()] != loop) {
    return nullptr;
  }
  return pools_[loop->index()];
}

Task<Result<Reply>> Client::command(Context& ctx, std::span<const std::string_view> args) {
  auto reply = co_await run(ctx, args, false);
  co_return reply;
}

Task<Result<Reply>> Client::replicatedCommand(Context& ctx,
                                              std::span<const std::string_view> args) {
  auto reply = co_await run(ctx, args, true);
  co_return reply;
}

Task<Result<Reply>> Client::run(Context& ctx, std::span<const std::string_view> args,
                                bool replicated) {
  // Held for the whole command: the pool outlives its leases even if the client goes first.
  const std::shared_ptr<Pool> pool = poolOfThisThread();
  if (!pool) {
    co_return Error::New("redis: command issued outside the client's loops");
  }
  auto reply = co_await retrying(*pool, ctx, args, replicated);
  using Outcome = ClientMetrics::Outcome;
  // A nil reply arrives as an error but is counted apart from the failures.
  const Outcome outcome =
      reply ? Outcome::kOk : (reply.error() == ErrNil() ? Outcome::kNil : Outcome::kError);
  // Counted once per command, however many tries it took. Only the command's name is passed on,
  // not its keys or values.
  settings_->metrics.countCommand(args.empty() ? std::string_view() : args[0], outcome);
  co_return reply;
}

Task<Result<Reply>> Client::retrying(Pool& pool, Context& ctx,
                                     std::span<const std::string_view> args, bool replicated) {
  const Options& options = pool.options();
  std::chrono::milliseconds delay = options.minBackoff;
  for (int tries = 1;; ++tries) {
    // While the server is silent one command at a time asks it; the others fail at once.
    const bool asking = silence_->silent.load(std::memory_order_relaxed);
    if (asking && silence_->asking.exchange(true)) {
      co_return ErrNotAnswering();
    }
    auto outcome = co_await attempt(pool, ctx, args, replicated, silence_->silent, asking);
    if (asking) {
      silence_->asking.store(false);
    }
    if (outcome.answered) {
      if (silence_->silent.load(std::memory_order_relaxed) && silence_->silent.exchange(false)) {
        log::info("redis server answers again");
      }
    } else if (outcome.result.error().Is(ErrTimeout())) {
      // A command of this client takes microseconds: a time limit run out means the server
      // does not answer, and the next tries would only wait as long.
      if (!silence_->silent.exchange(true)) {
        log::error("redis server not answering", {{"error", outcome.result.error()}});
      }
      co_return std::move(outcome.result);
    }
    if (!outcome.retry || tries >= options.maxAttempts) {
      co_return std::move(outcome.result);
    }
    // A pause that would end past the deadline leaves no room for another try.
    if (ctx.deadline() - Context::Clock::now() <= delay) {
      co_return std::move(outcome.result);
    }
    auto paused = co_await pause(pool.loop(), ctx, delay);
    if (paused) {
      co_return paused;
    }
    delay = std::min(delay * 2, options.maxBackoff);
  }
}

std::size_t Client::maxConnections() const {
  return settings_->options.poolSize * pools_.size();
}

Task<Error> Client::ping(Context& ctx) {
  const std::array<std::string_view, 1> args{"ping"};
  auto reply = co_await command(ctx, args);
  if (!reply) {
    co_return reply.error();
  }
  if (reply->kind != Reply::Kind::kStatus || reply->text != "PONG") {
    co_return Error::New("redis: unexpected reply to ping");
  }
  co_return Error();
}

void Client::close() {
  // Each pool is closed on its own loop, and the handlers refer to this latch on the stack, so the
  // function may not return before they have counted down. The loops must therefore still be
  // running, and calling this from one of them would block the very thread that has to run its
  // handler.
  std::latch closed(static_cast<std::ptrdiff_t>(pools_.size()));
  for (std::size_t i = 0; i < pools_.size(); ++i) {
    asio::post(loops_[i]->io(), [pool = pools_[i], &closed] {
      pool->close();
      closed.count_down();
    });
  }
  closed.wait();
}

}  // namespace qora::redis
