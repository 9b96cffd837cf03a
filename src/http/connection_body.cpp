// The request body: the pump that reads while the handler runs, the reader the handler sees,
// and the drain after it.

#include <boost/beast/http/error.hpp>

#include "base/assert.hpp"
#include "http/connection.hpp"
#include "http/connection_servant.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

namespace beasthttp = boost::beast::http;
using boost::system::error_code;

void Connection::contextWatched() {
  startPump();
}

void Connection::startPump() {
  if (!servant_) {
    return;
  }
  Servant& s = *servant_;
  if (s.pump != Pump::kOff || requestTimedOut() ||
      s.buffer.size() >= owner_.core().settings.maxBufferedWhileHandling) {
    return;
  }
  s.pump = Pump::kReading;
  if (socket_.readable()) {
    // In a turn of its own: what it finds may end the handler's wait, which is not to happen
    // inside the call that began that wait.
    asio::post(owner_.loop().io(), [this] {
      if (servant_ && servant_->pump == Pump::kReading) {
        pump();
      }
    });
  }
}

void Connection::pump() {
  Servant& s = *servant_;
  while (s.pump == Pump::kReading) {
    const std::span<char> space = s.buffer.prepare(kReadChunk);
    if (space.empty() || s.buffer.size() >= owner_.core().settings.maxBufferedWhileHandling) {
      s.pump = Pump::kOff;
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
  Servant& s = *servant_;
  QORA_ASSERT(s.pump == Pump::kReading);
  s.pump = Pump::kInputEnded;
  if (s.context) {
    s.context->cancel();
  }
  wakeReader();
}

void Connection::wakeReader() {
  if (servant_->waitingFor == Wait::kPump) {
    wakeLater();
  }
}

void Connection::stopPump() {
  Pump& pump = servant_->pump;
  if (pump == Pump::kReading) {
    pump = Pump::kOff;
  }
}

Task<Error> Connection::sendContinue() {
  Servant& s = *servant_;
  QORA_ASSERT(s.body == BodyState::kContinueOwed);
  s.body = BodyState::kReadable;  // asked for once, whether or not the asking gets through
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::array<asio::const_buffer, 1> buffers{asio::buffer(kContinue)};
  if (!co_await writeAll(buffers)) {
    co_return Error::New("http: write 100 Continue: connection lost");
  }
  co_return Error();
}

Task<Result<std::size_t>> Connection::read(std::span<char> into) {
  Servant& s = *servant_;
  RequestParser& parser = *s.parser;
  if (parser.is_done() || into.empty()) {
    co_return std::size_t{0};
  }
  if (s.body == BodyState::kBroken) {
    co_return Error::New("http: invalid request body");
  }
  if (s.body == BodyState::kContinueOwed) {
    const Error failed = co_await sendContinue();
    if (failed) {
      s.body = BodyState::kBroken;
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
        s.body = BodyState::kBroken;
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
    if (requestTimedOut()) {
      s.body = BodyState::kBroken;
      co_return Error::New("http: request body read timed out");
    }
    if (s.pump == Pump::kInputEnded) {
      s.body = BodyState::kBroken;
      co_return Error::New("unexpected EOF");
    }
    startPump();
    co_await waitFor(Wait::kPump);
  }
}

Task<bool> Connection::drainBody() {
  Servant& s = *servant_;
  RequestParser& parser = *s.parser;
  if (s.body != BodyState::kReadable) {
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
    if (requestTimedOut() || s.pump == Pump::kInputEnded) {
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
