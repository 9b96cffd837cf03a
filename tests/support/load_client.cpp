/*
 * Drives scripted HTTP connections as coroutines on one io_context, run by a single thread until
 * the last of them ends. Each coroutine asks its script for a request, connects if it has no open
 * stream, writes, reads one answer and records the exchange. Results and the first script
 * exception pass to other threads under mutex_, while stopped_ carries the request to end. A
 * network error becomes text in the exchange; a script's exception stops all connections and comes
 * out of wait.
 */
#include "support/load_client.hpp"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/beast_response.hpp"
#include "support/connection_recorder.hpp"

namespace qora::support {

namespace {

namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;

// 1 MiB; a longer answer body makes the read fail.
constexpr std::uint64_t kBodyLimit = 1 << 20;

}  // namespace

LoadClient::LoadClient(Settings settings, std::vector<Script> scripts) : settings_(settings) {
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    asio::co_spawn(io_, runConnection(i, std::move(scripts[i])),
                   [this](const std::exception_ptr& thrown) {
                     if (thrown) {
                       const std::lock_guard lock(mutex_);
                       if (!failure_) {
                         failure_ = thrown;
                       }
                       stopped_.store(true);
                     }
                   });
  }
  // Started last, because run returns as soon as it has no work left: the connections must be
  // queued by then.
  thread_ = std::thread([this] { io_.run(); });
}

LoadClient::~LoadClient() {
  stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void LoadClient::stop() {
  stopped_.store(true);
}

void LoadClient::wait() {
  if (thread_.joinable()) {
    thread_.join();
  }
  const std::lock_guard lock(mutex_);
  if (failure_) {
    // The exchange empties failure_, so a second wait does not throw the same exception again.
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
}

std::vector<Exchange> LoadClient::exchanges() const {
  const std::lock_guard lock(mutex_);
  return exchanges_;
}

void LoadClient::record(const Exchange& exchange) {
  const std::lock_guard lock(mutex_);
  exchanges_.push_back(exchange);
}

Task<void> LoadClient::runConnection(std::size_t index, Script script) {
  const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), settings_.port);
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::optional<Exchange> previous;
  while (!stopped_.load()) {
    // The pointer leads to a local that the next exchange overwrites, so a script must copy what
    // it wants to keep.
    std::optional<NextRequest> next = script(previous ? &*previous : nullptr);
    if (!next) {
      break;
    }
    if (next->delay.count() > 0) {
      asio::steady_timer pause(io_, next->delay);
      co_await pause.async_wait(kAwaitTuple);
      // stop does not cut the pause short, so the flag is read again before anything is sent.
      if (stopped_.load()) {
        break;
      }
    }
    Exchange exchange;
    exchange.connection = index;
    exchange.request = std::move(next->bytes);
    exchange.sent = Exchange::Clock::now();
    if (!stream) {
      stream.emplace(io_);
      // Bytes left from the previous connection must not be taken for the start of this one's
      // answer.
      buffer.clear();
      stream->expires_after(settings_.exchangeTimeout);
      auto [connected] = co_await stream->async_connect(server, kAwaitTuple);
      if (connected) {
        exchange.failure = "connect: " + connected.message();
      }
    }
    if (exchange.failure.empty()) {
      // Restarts the clock: connecting had its own exchangeTimeout, and the write and read now
      // share a fresh one.
      stream->expires_after(settings_.exchangeTimeout);
      auto [written, n] =
          co_await asio::async_write(*stream, asio::buffer(exchange.request), kAwaitTuple);
      if (written) {
        exchange.failure = "write: " + written.message();
      }
    }
    if (exchange.failure.empty()) {
      beasthttp::response_parser<beasthttp::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [read, n] = co_await beasthttp::async_read(*stream, buffer, parser, kAwaitTuple);
      // Set on failure too, which tells an answer cut off midway from one that never began.
      exchange.answerStarted = parser.got_some();
      if (read) {
        exchange.failure = "read: " + read.message();
      } else {
        exchange.response = parsedFrom(parser.get());
        // A new recorder for each complete exchange, so a request that got no answer cannot shift
        // the pairing of later ones.
        ConnectionRecorder recorder(settings_.port);
        recorder.sent(exchange.request);
        recorder.answered(*exchange.response);
        if (!parser.keep_alive()) {
          stream.reset();
        }
      }
    }
    if (!exchange.failure.empty()) {
      // After a failure the stream may hold half an exchange, so the next round connects anew.
      stream.reset();
    }
    exchange.ended = Exchange::Clock::now();
    record(exchange);
    previous = std::move(exchange);
  }
}

Script repeating(std::string request, std::chrono::milliseconds pause) {
  return [request = std::move(request), pause](const Exchange*) -> std::optional<NextRequest> {
    // Copies the request on each call, since the script is called many times.
    return NextRequest{request, pause};
  };
}

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read again so that the result is the limit in force, even if raising it failed.
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace qora::support
