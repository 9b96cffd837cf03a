// The request body: the pump that reads while the handler runs, the reader the handler sees,
// and the drain after it.

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "http/connection.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

namespace beasthttp = boost::beast::http;
using boost::system::error_code;

void Connection::contextWatched() {
  startPump();
}

void Connection::startPump() {
  if (!session_) {
    return;
  }
  Session& s = *session_;
  if (s.pumping || s.stoppingPump || s.peerGone || s.readTimedOut ||
      s.buffer.size() >= owner_.core().settings.maxBufferedWhileHandling) {
    return;
  }
  const std::span<char> space = s.buffer.prepare(kReadChunk);
  if (space.empty()) {
    return;
  }
  s.pumping = true;
  socket_.async_read_some(asio::buffer(space.data(), space.size()),
                          [this](const error_code& ec, std::size_t n) { onPumped(ec, n); });
}

void Connection::onPumped(const error_code& ec, std::size_t n) {
  Session& s = *session_;
  s.pumping = false;
  if (!ec) {
    s.buffer.commit(n);
    wakeReader();
    startPump();
    return;
  }
  if (ec == asio::error::operation_aborted && s.stoppingPump) {
    wakeReader();
    return;
  }
  // The client went away (or the request ran out of time): whatever waits on it ends.
  s.peerGone = true;
  if (s.context) {
    s.context->cancel();
  }
  wakeReader();
}

void Connection::wakeReader() {
  session_->wake.cancel();
}

Task<void> Connection::waitForPump() {
  Session& s = *session_;
  s.wake.expires_at(Clock::time_point::max());
  co_await s.wake.async_wait(kAwaitTuple);
}

Task<void> Connection::stopPump() {
  Session& s = *session_;
  if (!s.pumping) {
    co_return;
  }
  s.stoppingPump = true;
  error_code ignored;
  socket_.cancel(ignored);
  while (s.pumping) {
    co_await waitForPump();
  }
  s.stoppingPump = false;
}

Task<Error> Connection::sendContinue() {
  Session& s = *session_;
  s.continueSent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwaitTuple);
  if (ec) {
    co_return Error::New("http: write 100 Continue: " + ec.message());
  }
  co_return Error();
}

Task<Result<std::size_t>> Connection::read(std::span<char> into) {
  Session& s = *session_;
  RequestParser& parser = *s.parser;
  if (parser.is_done() || into.empty()) {
    co_return std::size_t{0};
  }
  if (s.bodyBroken) {
    co_return Error::New("http: invalid request body");
  }
  if (s.expectContinue && !s.continueSent) {
    const Error failed = co_await sendContinue();
    if (failed) {
      s.bodyBroken = true;
      co_return failed;
    }
  }
  for (;;) {
    if (!s.buffer.empty()) {
      parser.setBodySink(into, false);
      error_code ec;
      const std::size_t used = parser.put(asio::buffer(s.buffer.data()), ec);
      s.buffer.consume(used);
      if (ec && ec != beasthttp::error::need_more) {
        s.bodyBroken = true;
        co_return Error::New("http: invalid request body: " + ec.message());
      }
      if (parser.bodyBytes() > 0) {
        co_return parser.bodyBytes();
      }
      if (parser.is_done()) {
        co_return std::size_t{0};
      }
      if (used > 0) {
        continue;  // framing only (a chunk header): look again
      }
    }
    if (s.readTimedOut) {
      s.bodyBroken = true;
      co_return Error::New("http: request body read timed out");
    }
    if (s.peerGone) {
      s.bodyBroken = true;
      co_return Error::New("unexpected EOF");
    }
    startPump();
    co_await waitForPump();
  }
}

Task<bool> Connection::drainBody() {
  Session& s = *session_;
  RequestParser& parser = *s.parser;
  if (s.bodyBroken || (s.expectContinue && !s.continueSent)) {
    co_return false;  // the client has not been asked for the body, or its framing is lost
  }
  const std::size_t limit = owner_.core().settings.maxDrainBytes;
  std::size_t drained = 0;
  while (!parser.is_done() && drained <= limit) {
    if (!s.buffer.empty()) {
      parser.setBodySink({}, true);
      error_code ec;
      const std::size_t used = parser.put(asio::buffer(s.buffer.data()), ec);
      s.buffer.consume(used);
      drained += parser.bodyBytes();
      if (ec && ec != beasthttp::error::need_more) {
        co_return false;
      }
      if (used > 0) {
        continue;
      }
    }
    if (s.readTimedOut || s.peerGone) {
      co_return false;
    }
    const ReadResult result = co_await readMore();
    if (result != ReadResult::kData) {
      co_return false;
    }
  }
  co_return parser.is_done();
}

}  // namespace qora::http
