/*
 * Serves scripted replies over loopback TCP, with accepting, reading and the script itself all on
 * one thread. Each accepted connection gets its own coroutine, which decodes commands, logs them
 * and then carries out the script's answer. The log and counters are shared with the test thread
 * under a mutex, which is not held while the script runs.
 */
#include "scripted_server.hpp"

#include <boost/asio/write.hpp>

#include "platform/redis/codec.hpp"

namespace qora::redis::support {

using tcp = asio::ip::tcp;

Answer Answer::value(std::string_view text) {
  // The length counts bytes, so "v" becomes "$1", a line end, "v" and a line end.
  std::string bytes = "$";
  bytes.append(std::to_string(text.size())).append("\r\n").append(text).append("\r\n");
  return reply(std::move(bytes));
}

ScriptedServer::ScriptedServer(Script script)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      script_(std::move(script)) {
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::jthread([this] { io_.run(); });
}

ScriptedServer::~ScriptedServer() {
  // Without the stop, the join would wait for an accept loop that does not end by itself.
  io_.stop();
  thread_.join();
}

std::string ScriptedServer::address() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<Received> ScriptedServer::received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Received> ScriptedServer::received(std::string_view name) const {
  std::vector<Received> matching;
  // The loop walks a copy of the log, so moving commands out leaves the log intact.
  for (auto& command : received()) {
    if (!command.args.empty() && command.args[0] == name) {
      matching.push_back(std::move(command));
    }
  }
  return matching;
}

int ScriptedServer::accepted() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

int ScriptedServer::closedByClient() const {
  const std::lock_guard lock(mutex_);
  return closedByClient_;
}

Answer ScriptedServer::handshake(const Received& command) {
  if (command.args[0] == "hello") {
    return Answer::reply("*2\r\n$5\r\nproto\r\n:2\r\n");
  }
  return Answer::reply("+OK\r\n");
}

Task<void> ScriptedServer::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwaitTuple);
    if (ec) {
      co_return;
    }
    int connection = 0;
    {
      const std::lock_guard lock(mutex_);
      connection = accepted_++;
    }
    asio::co_spawn(io_, serve(std::move(socket), connection), asio::detached);
  }
}

Task<void> ScriptedServer::serve(tcp::socket socket, int connection) {
  // Commands are arrays of bulk strings, which the reply reader decodes as well as any reply.
  ReplyReader reader;
  std::array<char, 4096> buffer;
  for (int read = 0;; ++read) {
    auto [ec, size] = co_await socket.async_read_some(asio::buffer(buffer), kAwaitTuple);
    // This covers an orderly end as well as a reset; the other exits below are not counted.
    if (ec) {
      const std::lock_guard lock(mutex_);
      ++closedByClient_;
      co_return;
    }
    reader.feed(buffer.data(), size);
    // One read may bring several commands, which then share its number. A command split over reads
    // stays in the reader and gets the number of the read that completes it.
    for (auto command = reader.next(); command; command = reader.next()) {
      Received received{connection, read, {}};
      for (const auto& arg : command->value().elements) {
        received.args.push_back(arg.text);
      }
      {
        const std::lock_guard lock(mutex_);
        received_.push_back(received);
      }
      const Answer answer = script_(received);
      if (answer.close) {
        co_return;
      }
      if (answer.silent) {
        // The connection stays open and later commands on it are still logged and answered.
        continue;
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io_, answer.delay);
        // Only this connection waits; the others go on meanwhile.
        co_await timer.async_wait(kAwaitTuple);
      }
      auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(answer.bytes), kAwaitTuple);
      if (writeError) {
        co_return;
      }
    }
  }
}

}  // namespace qora::redis::support
