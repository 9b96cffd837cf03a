// The request body: the pump that reads while the handler runs, the reader the handler sees,
// and the drain after it.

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
  if (s.pumping || s.peerGone || s.readTimedOut ||
      s.buffer.size() >= owner_.core().settings.maxBufferedWhileHandling) {
    return;
  }
  s.pumping = true;
  if (socket_.readable()) {
    // In a turn of its own: what it finds may end the handler's wait, which is not to happen
    // inside the call that began that wait.
    asio::post(owner_.loop().io(), [this] {
      if (session_ && session_->pumping) {
        pump();
      }
    });
  }
}

void Connection::pump() {
  Session& s = *session_;
  while (s.pumping) {
    const std::span<char> space = s.buffer.prepare(kReadChunk);
    if (space.empty() || s.buffer.size() >= owner_.core().settings.maxBufferedWhileHandling) {
      s.pumping = false;
      return;
    }
    std::size_t taken = 0;
    switch (socket_.receive(space, taken)) {
      case TcpStream::Received::kData:
        s.buffer.commit(taken);
        wakeReader();
        break;
      case TcpStream::Received::kNothing:
        return;  // the next readiness event goes on
      case TcpStream::Received::kEnd:
        pumpFailed();
        return;
    }
  }
}

void Connection::pumpFailed() {
  // The client went away (or the request ran out of time): whatever waits on it ends.
  Session& s = *session_;
  s.pumping = false;
  s.peerGone = true;
  if (s.context) {
    s.context->cancel();
  }
  wakeReader();
}

void Connection::wakeReader() {
  if (session_->waitingFor == Wait::kPump) {
    wakeLater();
  }
}

void Connection::stopPump() {
  session_->pumping = false;
}

Task<Error> Connection::sendContinue() {
  Session& s = *session_;
  s.continueSent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::array<asio::const_buffer, 1> buffers{asio::buffer(kContinue)};
  if (!co_await writeAll(buffers)) {
    co_return Error::New("http: write 100 Continue: connection lost");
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
    co_await waitFor(Wait::kPump);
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
