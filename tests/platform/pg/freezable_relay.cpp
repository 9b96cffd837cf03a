#include "freezable_relay.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <future>

namespace qora::pg::support {

namespace {

const auto kLoopback = asio::ip::make_address("127.0.0.1");

}  // namespace

FreezableRelay::FreezableRelay(std::uint16_t targetPort)
    : acceptor_(io_, {kLoopback, 0}),
      target_(targetPort),
      port_(acceptor_.local_endpoint().port()) {
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FreezableRelay::~FreezableRelay() {
  io_.stop();
  thread_.join();
}

void FreezableRelay::freeze() {
  std::promise<void> frozen;
  asio::post(io_, [this, &frozen] {
    frozen_ = true;
    // The listening socket stays open: the kernel keeps completing connections to it.
    acceptor_.cancel();
    // Cancelling wakes the pending reads and writes but closes nothing. The list still holds the
    // sockets after their coroutines end, so clients see neither data nor an end of stream.
    for (const auto& socket : sockets_) {
      socket->cancel();
    }
    frozen.set_value();
  });
  frozen.get_future().wait();
}

void FreezableRelay::thaw() {
  std::promise<void> thawed;
  asio::post(io_, [this, &thawed] {
    frozen_ = false;
    // The sockets come in pairs: a client's, then its server's.
    for (std::size_t i = 0; i + 1 < sockets_.size(); i += 2) {
      asio::co_spawn(io_, pass(sockets_[i], sockets_[i + 1]), asio::detached);
      asio::co_spawn(io_, pass(sockets_[i + 1], sockets_[i]), asio::detached);
    }
    asio::co_spawn(io_, accept(), asio::detached);
    thawed.set_value();
  });
  thawed.get_future().wait();
}

Task<void> FreezableRelay::accept() {
  while (!frozen_) {
    auto [accepted, client] = co_await acceptor_.async_accept(kAwaitTuple);
    if (accepted || frozen_) {
      co_return;
    }
    auto server = std::make_shared<Socket>(io_);
    auto [connected] = co_await server->async_connect({kLoopback, target_}, kAwaitTuple);
    if (connected) {
      continue;  // the client sees its connection closed
    }
    auto shared = std::make_shared<Socket>(std::move(client));
    sockets_.push_back(shared);
    sockets_.push_back(server);
    asio::co_spawn(io_, pass(shared, server), asio::detached);
    asio::co_spawn(io_, pass(server, shared), asio::detached);
  }
}

Task<void> FreezableRelay::pass(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
  std::array<char, 16384> buffer{};
  while (!frozen_) {
    auto [read, size] = co_await from->async_read_some(asio::buffer(buffer), kAwaitTuple);
    // A read may have completed just before the freeze; its bytes are dropped here rather than
    // passed on.
    if (read || frozen_) {
      break;
    }
    auto [written, ignored] =
        co_await asio::async_write(*to, asio::buffer(buffer.data(), size), kAwaitTuple);
    static_cast<void>(ignored);
    if (written) {
      break;
    }
  }
  // After a freeze the shutdown is skipped, since it would tell the peer that the stream ended,
  // which a stopped process never does.
  if (!frozen_) {
    // One side closed: so does the other, as a direct connection would.
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }
}

}  // namespace qora::pg::support
