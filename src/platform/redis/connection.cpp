/*
 * Opens a connection to a Redis server and carries commands over it, one at a time, as coroutines
 * on one loop. open() finds the server, dials it and shakes hands; roundTrip() then encodes into
 * out_, writes it and reads through reader_ until a whole reply is there. A time limit or the
 * context ends a pending wait through interrupt(), which closes the socket; the woken step goes to
 * failure(), which picks the error and sets health_. The pool looks at that state to decide
 * whether to keep the connection.
 */
#include "platform/redis/connection.hpp"

#include <boost/asio/write.hpp>

#include "base/endpoint.hpp"
#include "platform/redis/sentinel.hpp"

namespace qora::redis {

namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kLibraryName = "qora-redis";
constexpr std::string_view kLibraryVersion = QORA_REDIS_LIB_VERSION;

}  // namespace

// Keeps a reference to `settings`, which must outlive the connection; the pool's shared pointer
// sees to that.
Connection::Connection(Loop& loop, const Settings& settings)
    : settings_(settings),
      loop_(loop),
      wheel_(loop.wheel()),
      resolver_(loop.io()),
      socket_(loop.io()) {}

Task<Error> Connection::open(Context& ctx) {
  if (ctx.done()) {
    co_return ctx.err();
  }
  if (settings_.sentinel) {
    auto master = co_await findMaster(ctx, loop_, *settings_.sentinel, settings_.options);
    if (!master) {
      health_ = ctx.done() ? Health::kUnusable : Health::kNetworkFailure;
      co_return master.error();
    }
    server_ = std::move(*master);
  } else if (settings_.address) {
    server_ = *settings_.address;
  } else {
    // health_ is left alone here: a malformed address says nothing about the network, so the pool
    // keeps its idle connections.
    co_return settings_.address.error();
  }
  Context::Watch watch(ctx, [this] { interrupt(Interrupt::kContext); });
  auto connected = co_await connect(ctx, server_);
  if (connected) {
    co_return connected;
  }
  auto greeted = co_await handshake(ctx);
  if (greeted) {
    co_return greeted;
  }
  if (settings_.sentinel) {
    auto checked = co_await checkMaster(ctx);
    if (checked) {
      co_return checked;
    }
  }
  // Set last, so that a connection that failed at an earlier step is not reusable() and the pool
  // discards it.
  opened_ = true;
  co_return Error();
}

Task<Error> Connection::checkMaster(Context& ctx) {
  out_.clear();
  const std::array<std::string_view, 1> role{"role"};
  appendCommand(out_, role);
  auto sent = co_await send(ctx);
  if (sent) {
    co_return sent;
  }
  auto reply = co_await receive(ctx);
  if (!reply) {
    co_return reply.error();
  }
  // A master answers "master", its replication offset and the list of its replicas.
  const std::vector<Reply>& fields = reply->elements;
  if (reply->kind != Reply::Kind::kArray || fields.empty() || fields[0].text != "master") {
    // The Sentinels have not caught up with a failover yet: ask them again on the next try.
    health_ = Health::kNetworkFailure;
    co_return Error::New("redis: " + describe(server_) + " is not the master");
  }
  // The third field lists the replicas: with two of them replicas_ is 2, and a shorter reply
  // counts as none.
  replicas_ = fields.size() >= 3 ? fields[2].elements.size() : 0;
  co_return Error();
}

Task<Error> Connection::connect(Context& ctx, const Address& address) {
  // Armed once for the lookup and all the addresses together: with a limit of 5 s, a lookup of 2 s
  // leaves 3 s for dialling.
  armTimeout(settings_.options.dialTimeout);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) {
    const tcp::endpoint endpoint(ip, address.port);
    auto connected = co_await connectTo(ctx, endpoint);
    timeout_.cancel();
    co_return connected;
  }
  // Name lookups run on the resolver's own thread, never on the loop.
  const auto lookup = std::make_shared<Lookup>(socket_.get_executor());
  // The handler shares ownership of the lookup and does not touch `this`, so it may run after the
  // connection is gone.
  lookup_ = lookup;
  resolver_.async_resolve(
      address.host, std::to_string(address.port),
      [lookup](const boost::system::error_code& error, tcp::resolver::results_type endpoints) {
        lookup->done = true;
        lookup->error = error;
        lookup->endpoints = std::move(endpoints);
        lookup->wake.cancel();
      });
  // The timer never expires by itself; it ends when the handler or interrupt() cancels it. A
  // cancel wakes only a wait already begun, so nothing may suspend between starting the lookup and
  // this line.
  co_await lookup->wake.async_wait(kAwaitTuple);
  lookup_.reset();
  if (!lookup->done || lookup->error) {
    timeout_.cancel();
    const auto error = lookup->done ? lookup->error : asio::error::operation_aborted;
    co_return failure(ctx, "resolve " + address.host, error);
  }
  Error connected = Error::New("redis: resolve " + address.host + ": no addresses");
  for (const auto& entry : lookup->endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    auto attempt = co_await connectTo(ctx, endpoint);
    connected = attempt;
    if (!connected || interrupt_ != Interrupt::kNone) {
      break;
    }
  }
  timeout_.cancel();
  co_return connected;
}

Task<Error> Connection::connectTo(Context& ctx, const tcp::endpoint& endpoint) {
  const std::string step = "dial " + endpointText(endpoint);
  boost::system::error_code ec;
  // Opening the socket again would undo the close made by interrupt(), and the dial would go on
  // with its time limit already spent.
  if (interrupt_ != Interrupt::kNone) {
    co_return failure(ctx, step, asio::error::operation_aborted);
  }
  socket_.close(ec);
  socket_.open(endpoint.protocol(), ec);
  if (ec) {
    co_return failure(ctx, step, ec);
  }
  auto [connectError] = co_await socket_.async_connect(endpoint, kAwaitTuple);
  if (connectError) {
    co_return failure(ctx, step, connectError);
  }
  // Commands are small and latency-bound.
  socket_.set_option(tcp::no_delay(true), ec);
  co_return Error();
}

// Sends three commands in one write to save round trips, so three replies have to be read, in the
// same order.
Task<Error> Connection::handshake(Context& ctx) {
  const std::string_view password = settings_.password;
  out_.clear();
  if (password.empty()) {
    const std::array<std::string_view, 2> hello{"hello", "2"};
    appendCommand(out_, hello);
  } else {
    const std::array<std::string_view, 5> hello{"hello", "2", "auth", "default", password};
    appendCommand(out_, hello);
  }
  const std::array<std::string_view, 4> libName{"client", "setinfo", "lib-name", kLibraryName};
  const std::array<std::string_view, 4> libVersion{"client", "setinfo", "lib-ver", kLibraryVersion};
  appendCommand(out_, libName);
  appendCommand(out_, libVersion);
  auto sent = co_await send(ctx);
  if (sent) {
    co_return sent;
  }
  auto hello = co_await receive(ctx);
  // An error reply to hello leaves health_ untouched, so the code goes on. The two replies behind
  // it must still be read, or a later auth would take one of them for its own.
  if (!hello && health_ != Health::kGood) {
    co_return hello.error();
  }
  // Servers that do not know the library announcements answer them with errors; that is fine.
  for (int i = 0; i < 2; ++i) {
    auto announced = co_await receive(ctx);
    if (!announced && health_ != Health::kGood) {
      co_return announced.error();
    }
  }
  if (hello || password.empty()) {
    co_return Error();
  }
  // A server that refused hello may still accept the password on its own.
  out_.clear();
  const std::array<std::string_view, 2> auth{"auth", password};
  appendCommand(out_, auth);
  auto authSent = co_await send(ctx);
  if (authSent) {
    co_return authSent;
  }
  auto authenticated = co_await receive(ctx);
  co_return authenticated.error();
}

Task<Result<Reply>> Connection::roundTrip(Context& ctx, std::span<const std::string_view> args) {
  // Checked before anything is written, so a context that is already done does not cost the pool a
  // good connection.
  if (ctx.done()) {
    co_return ctx.err();
  }
  Context::Watch watch(ctx, [this] { interrupt(Interrupt::kContext); });
  out_.clear();
  appendCommand(out_, args);
  auto sent = co_await send(ctx);
  if (sent) {
    co_return sent;
  }
  auto reply = co_await receive(ctx);
  co_return reply;
}

Task<Error> Connection::send(Context& ctx) {
  armTimeout(settings_.options.writeTimeout);
  auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out_), kAwaitTuple);
  timeout_.cancel();
  if (ec) {
    co_return failure(ctx, "write", ec);
  }
  // clear() would keep the capacity, so after one huge command an idle connection would go on
  // holding that memory. Up to 64 KiB is kept for reuse.
  if (out_.capacity() > kKeptWriteBuffer) {
    std::string().swap(out_);
  }
  co_return Error();
}

Task<Result<Reply>> Connection::receive(Context& ctx) {
  for (;;) {
    // Asked before reading, because one read may have brought several replies, as in the
    // handshake; waiting for more bytes then could last until the timeout.
    auto reply = reader_.next();
    if (reply) {
      timeout_.cancel();
      if (reader_.broken()) {
        health_ = Health::kUnusable;
      }
      co_return std::move(*reply);
    }
    // The limit runs for the whole reply and is not renewed by each read, so a server that
    // trickles bytes cannot stretch it.
    if (!timeout_.scheduled()) {
      armTimeout(settings_.options.readTimeout);
    }
    auto [ec, size] = co_await socket_.async_read_some(asio::buffer(in_), kAwaitTuple);
    if (ec) {
      timeout_.cancel();
      co_return failure(ctx, "read", ec);
    }
    reader_.feed(in_.data(), size);
  }
}

void Connection::armTimeout(std::chrono::milliseconds limit) {
  wheel_.schedule(timeout_, TimerWheel::Clock::now() + limit);
}

// Keeps the first reason and never clears it, which bars the connection from reuse. It does not
// set health_; the step it wakes does so in failure().
void Connection::interrupt(Interrupt why) {
  if (interrupt_ == Interrupt::kNone) {
    interrupt_ = why;
  }
  boost::system::error_code ignored;
  resolver_.cancel();
  if (lookup_) {
    lookup_->wake.cancel();
  }
  socket_.close(ignored);
}

Error Connection::failure(Context& ctx, std::string_view step,
                          const boost::system::error_code& ec) {
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The context comes first: when the caller gave up, the network is not blamed, and the pool
  // drops this connection without dropping the idle ones. A network failure drops those too.
  if (ctx.done()) {
    health_ = Health::kUnusable;
    return ctx.err();
  }
  health_ = Health::kNetworkFailure;
  std::string message = "redis: ";
  message.append(step).append(": ");
  // The socket reports only that the operation was aborted, so the time limit is named here, as in
  // "redis: read: i/o timeout", with ErrTimeout() as the kind callers can test for.
  if (interrupt_ == Interrupt::kTimeout) {
    return Error::New(message.append("i/o timeout"), ErrTimeout());
  }
  return Error::New(message.append(ec.message()));
}

}  // namespace qora::redis
