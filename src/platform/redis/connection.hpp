#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/redis/address.hpp"
#include "platform/redis/client_metrics.hpp"
#include "platform/redis/codec.hpp"
#include "platform/redis/options.hpp"
#include "platform/redis/sentinel_settings.hpp"

namespace qora::redis {

// What every connection of a client is opened with; fixed once the client is made.
struct Settings {
  Result<Address> address;  // not used when `sentinel` is set
  std::string password;     // empty: no authentication
  Options options;
  std::optional<SentinelSettings> sentinel;  // set: the master is found through Sentinels
  ClientMetrics metrics;
};

// One connection to the server, used by one command at a time on its loop's thread.
class Connection {
 public:
  enum class Health : std::uint8_t {
    kGood,
    kNetworkFailure,  // the network failed or timed out: a fresh connection may succeed
    kUnusable,        // abandoned mid-flight or sent malformed replies: its state is unknown
  };

  Connection(Loop& loop, const Settings& settings);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Resolves, connects and runs the handshake: protocol version and authentication, then the
  // library name and version. With Sentinels, asks them for the master first and checks after
  // the handshake that the server still calls itself master.
  Task<Error> open(Context& ctx);
  // Sends one command and reads its reply.
  Task<Result<Reply>> roundTrip(Context& ctx, std::span<const std::string_view> args);

  bool isOpen() const { return opened_; }
  Health health() const { return health_; }
  // The server this connection was opened to.
  const Address& server() const { return server_; }
  // Replicas the master listed when the connection was opened; 0 without Sentinels.
  std::size_t replicas() const { return replicas_; }
  // The server answered that it cannot serve writes now (a failover): the connection must not
  // be used again, so that the next one asks the Sentinels afresh.
  void serverStale() { health_ = Health::kNetworkFailure; }
  // Whether the connection may serve another command.
  bool reusable() const {
    return opened_ && health_ == Health::kGood && interrupt_ == Interrupt::kNone;
  }

 private:
  enum class Interrupt : std::uint8_t { kNone, kTimeout, kContext };

  // Ends the current wait when the operation's own time limit passes.
  class Timeout final : public TimerWheel::Entry {
   public:
    explicit Timeout(Connection& connection) : connection_(connection) {}
    ~Timeout() = default;

   private:
    void expire() override { connection_.interrupt(Interrupt::kTimeout); }
    Connection& connection_;
  };

  // A name lookup in progress. It runs on the resolver's own thread and cannot be stopped once
  // started, so an interrupted connection stops waiting for it; the result lands here either way.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool done = false;
    boost::system::error_code error;
    asio::ip::tcp::resolver::results_type endpoints;
  };

  Task<Error> connect(Context& ctx, const Address& address);
  Task<Error> connectTo(Context& ctx, const asio::ip::tcp::endpoint& endpoint);
  Task<Error> handshake(Context& ctx);
  Task<Error> checkMaster(Context& ctx);
  Task<Error> send(Context& ctx);
  Task<Result<Reply>> receive(Context& ctx);

  void armTimeout(std::chrono::milliseconds limit);
  // Stops whatever is pending; the connection is not used again.
  void interrupt(Interrupt why);
  // The error for a failed step; records what the failure means for the connection.
  Error failure(Context& ctx, std::string_view step, const boost::system::error_code& ec);

  static constexpr std::size_t kReadChunk = 16 * 1024;
  static constexpr std::size_t kKeptWriteBuffer = 64 * 1024;

  const Settings& settings_;
  Loop& loop_;
  TimerWheel& wheel_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<Lookup> lookup_;  // while resolving
  std::string out_;                 // the commands being sent; reused
  std::array<char, kReadChunk> in_;
  ReplyReader reader_;
  Timeout timeout_{*this};
  Interrupt interrupt_ = Interrupt::kNone;
  Health health_ = Health::kGood;
  bool opened_ = false;
  Address server_;
  std::size_t replicas_ = 0;
};

}  // namespace qora::redis
