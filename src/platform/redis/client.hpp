#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/redis/client_metrics.hpp"
#include "platform/redis/errors.hpp"
#include "platform/redis/options.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/sentinel_settings.hpp"

namespace qora::redis {

class Pool;
struct Settings;

// The process's Redis client: one connection pool per loop of the group, so that a command never
// leaves the loop it was issued on. Connections open lazily, on the first command that needs one.
//
// A command that fails on the network (refused, reset, closed, timed out) or gets a transient
// reply (LOADING, READONLY, MASTERDOWN, TRYAGAIN, CLUSTERDOWN) is tried again, on a fresh
// connection after a network failure, with a short growing pause and never past the context's
// deadline. Every command sent through this client must therefore be safe to repeat.
//
// With Sentinels, `address` is not used: every new connection asks the Sentinels for the master
// and checks its role before use. A transient reply or a network failure drops the connection
// and every idle one, so the retry finds the master afresh; connections to a master that is no
// longer the one the Sentinels name are dropped as they come back.
//
// A command that runs out of its time limit marks the server silent: from then on, commands
// fail at once with ErrNotAnswering(), except one at a time, whose reply ends the silence.
//
// The loop group must outlive the client. Stop using the client before it is destroyed; after
// the loops have stopped it may be destroyed without close().
class Client {
 public:
  // Opens no connection. `address` is "host:port"; an empty `password` means no authentication.
  // A malformed address shows as the error of the first command.
  static std::unique_ptr<Client> Create(LoopGroup& loops, std::string address, std::string password,
                                        Options options = {},
                                        std::optional<SentinelSettings> sentinel = std::nullopt,
                                        ClientMetrics metrics = {});

  Client(LoopGroup& loops, std::string address, std::string password, Options options,
         std::optional<SentinelSettings> sentinel, ClientMetrics metrics);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends one command (lower-case command words, binary-safe arguments) and reads its reply.
  // Must be called on a thread of one of the group's loops, with a context of that loop; `args`
  // must stay alive until the command completes. A nil reply gives ErrNil(); an error reply an
  // Error whose message is the server's text.
  Task<Result<Reply>> command(Context& ctx, std::span<const std::string_view> args);
  // The same, then, when the master had replicas as the connection was opened (known only with
  // Sentinels), waits briefly until one of them has the write too, so that it survives a
  // failover. A write that no replica acknowledged in time is logged, not failed: the master
  // has it.
  Task<Result<Reply>> replicatedCommand(Context& ctx, std::span<const std::string_view> args);
  // PING; anything but PONG is an error.
  Task<Error> ping(Context& ctx);
  // The connections the client opens at most, on every loop together.
  std::size_t maxConnections() const;

  // Closes the pool of every loop on that loop and waits for it. Call from a thread that is not
  // one of the group's loops, while the loops run. Later commands fail with ErrClosed(); calling
  // it again does nothing more.
  void close();

 private:
  std::shared_ptr<Pool> poolOfThisThread() const;
  // Sends the command, tried again as the class comment says, and counts how it ended.
  Task<Result<Reply>> run(Context& ctx, std::span<const std::string_view> args, bool replicated);
  Task<Result<Reply>> retrying(Pool& pool, Context& ctx, std::span<const std::string_view> args,
                               bool replicated);

  // The server answered nothing within a command's time limit: commands fail at once, but one
  // at a time, which finds out whether it answers again.
  struct Silence {
    std::atomic<bool> silent{false};
    std::atomic<bool> asking{false};
  };

  std::shared_ptr<const Settings> settings_;
  const std::unique_ptr<Silence> silence_ = std::make_unique<Silence>();
  std::vector<Loop*> loops_;
  std::vector<std::shared_ptr<Pool>> pools_;  // one per loop, same order
};

}  // namespace qora::redis
