// A loopback relay that holds every chunk a set time before passing it on, each way: a server
// at a round trip of twice that time, for counting the round trips a request makes.
//
// usage: qora-delay-relay TARGET_PORT DELAY_MS SECONDS
//   listens on a free loopback port, prints it, relays every connection to 127.0.0.1:TARGET_PORT
//   and exits after SECONDS.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"

namespace {

using namespace qora;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
};

// One direction of one connection: what was read waits in `held` until it is due.
struct Pipe {
  explicit Pipe(asio::io_context& io) : wake(io, Clock::time_point::max()) {}

  std::deque<Chunk> held;
  asio::steady_timer wake;  // cancelled when a chunk arrives or the reader ends
  bool ended = false;
};

Task<void> readInto(std::shared_ptr<tcp::socket> from, std::shared_ptr<Pipe> pipe,
                    Clock::duration delay) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const auto [failed, read] = co_await from->async_read_some(asio::buffer(buffer), kAwaitTuple);
    if (failed) {
      break;
    }
    pipe->held.push_back({Clock::now() + delay, {buffer.begin(), buffer.begin() + read}});
    pipe->wake.cancel();
  }
  pipe->ended = true;
  pipe->wake.cancel();
}

Task<void> writeFrom(std::shared_ptr<Pipe> pipe, std::shared_ptr<tcp::socket> to) {
  while (true) {
    if (pipe->held.empty()) {
      if (pipe->ended) {
        break;
      }
      pipe->wake.expires_at(Clock::time_point::max());
      const auto woken = co_await pipe->wake.async_wait(kAwaitTuple);
      static_cast<void>(woken);
      continue;
    }
    Chunk& next = pipe->held.front();
    if (Clock::now() < next.due) {
      pipe->wake.expires_at(next.due);
      const auto waited = co_await pipe->wake.async_wait(kAwaitTuple);
      static_cast<void>(waited);
      continue;
    }
    const auto [failed, written] =
        co_await asio::async_write(*to, asio::buffer(next.bytes), kAwaitTuple);
    static_cast<void>(written);
    if (failed) {
      break;
    }
    pipe->held.pop_front();
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> relay(std::shared_ptr<tcp::socket> client, tcp::endpoint target, Clock::duration delay) {
  auto& io = static_cast<asio::io_context&>(client->get_executor().context());
  auto server = std::make_shared<tcp::socket>(io);
  const auto [failed] = co_await server->async_connect(target, kAwaitTuple);
  if (failed) {
    co_return;
  }
  server->set_option(tcp::no_delay(true));
  client->set_option(tcp::no_delay(true));
  const auto up = std::make_shared<Pipe>(io);
  const auto down = std::make_shared<Pipe>(io);
  asio::co_spawn(io, readInto(client, up, delay), asio::detached);
  asio::co_spawn(io, writeFrom(up, server), asio::detached);
  asio::co_spawn(io, readInto(server, down, delay), asio::detached);
  asio::co_spawn(io, writeFrom(down, client), asio::detached);
}

Task<void> accept(tcp::acceptor& acceptor, tcp::endpoint target, Clock::duration delay) {
  while (true) {
    auto client = std::make_shared<tcp::socket>(acceptor.get_executor());
    const auto [failed] = co_await acceptor.async_accept(*client, kAwaitTuple);
    if (failed) {
      co_return;
    }
    asio::co_spawn(acceptor.get_executor(), relay(client, target, delay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qora-delay-relay TARGET_PORT DELAY_MS SECONDS\n");
    return EXIT_FAILURE;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const auto delay = std::chrono::microseconds(std::llround(std::stod(argv[2]) * 1000));
  const auto lifetime = std::chrono::seconds(std::stoi(argv[3]));
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor acceptor(io, {loopback, 0});
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, accept(acceptor, {loopback, port}, delay), asio::detached);
  asio::steady_timer end(io, lifetime);
  end.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  io.run();
  return EXIT_SUCCESS;
}
