// Reading a request header, the reads of the serving coroutine, and its waits on the socket.

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "base/assert.hpp"
#include "http/connection.hpp"
#include "http/connection_servant.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

namespace beasthttp = boost::beast::http;
using boost::system::error_code;

// Tries the socket before suspending, and again after each wake, so a wake that finds nothing
// simply waits once more.
Task<Connection::ReadResult> Connection::readMore() {
  for (;;) {
    const ReadResult result = readWaiting();
    if (result != ReadResult::kNothing) {
      co_return result;
    }
    if (!co_await waitFor(Wait::kReadable)) {
      // An interrupted wait looks the same for a timer and a shutdown; whether the armed limit has
      // fired tells them apart.
      co_return limitPassed() ? ReadResult::kTimedOut : ReadResult::kCancelled;
    }
  }
}

Connection::ReadResult Connection::readWaiting() {
  Servant& s = *servant_;
  const std::span<char> space = s.buffer.prepare(kReadChunk);
  std::size_t taken = 0;
  switch (socket_.receive(space, taken)) {
    case TcpStream::Received::kData:
      s.buffer.commit(taken);
      return ReadResult::kData;
    case TcpStream::Received::kNothing:
      return ReadResult::kNothing;
    case TcpStream::Received::kEnd:
      break;
  }
  return ReadResult::kClosed;
}

// One wait at a time. waitingFor keeps its value until the coroutine actually runs again, so an
// interrupt() that comes after the wake was posted still makes this wait fail.
Task<bool> Connection::waitFor(Wait what) {
  Servant& s = *servant_;
  QORA_ASSERT(s.waitingFor == Wait::kNothing && what != Wait::kNothing &&
              what != Wait::kInterrupted);
  s.waitingFor = what;
  co_await suspendIn(s.waiter);
  const bool interrupted = s.waitingFor == Wait::kInterrupted;
  s.waitingFor = Wait::kNothing;
  co_return !interrupted;
}

void Connection::wakeLater() {
  std::optional<asio::any_completion_handler<void()>>& waiter = servant_->waiter;
  if (waiter) {
    asio::post(owner_.loop().io(), std::move(*waiter));
    // A moved-from optional still holds a value: without the reset, a second wake before the
    // coroutine runs would post an empty handler.
    waiter.reset();
  }
}

namespace {

// The loop counts a header as held while it is being read, and no more once it is.
class HeaderHold {
 public:
  HeaderHold(LoopServer& loop, std::size_t& held) : loop_(loop), held_(held) {}
  HeaderHold(const HeaderHold&) = delete;
  HeaderHold& operator=(const HeaderHold&) = delete;
  // Runs on every way out of readHeader(), so a header that is parked, refused or complete stops
  // counting alike.
  ~HeaderHold() { loop_.releaseHeader(held_); }
  bool update(std::size_t bytes) { return loop_.holdHeader(held_, bytes); }

 private:
  LoopServer& loop_;
  std::size_t& held_;
};

}  // namespace

Task<Connection::HeaderRead> Connection::readHeader() {
  Servant& s = *servant_;
  const ServerSettings& settings = owner_.core().settings;
  HeaderHold hold(owner_, s.headerHeld);
  s.request.reset();
  s.response.reset();
  // One above the limit, so that the headerBytes check below draws the exact line: with a limit of
  // 8192, a header of 8192 bytes is served and one of 8193 gets 431.
  s.parser.emplace(s.request, static_cast<std::uint32_t>(settings.maxHeaderBytes + 1));
  s.headerBytes = 0;

  if (s.buffer.empty()) {
    if (phase_ == Phase::kActive && !owner_.quietMayKeepServant()) {
      // Just answered, and its servant is wanted more elsewhere: parks now, so that the next
      // connection woken takes the servant while it is still warm.
      co_return HeaderRead::kPark;
    }
    // Woken by readiness, the request is most likely in already: take it without a
    // round through the loop.
    if (phase_ != Phase::kActive && readWaiting() == ReadResult::kClosed) {
      co_return HeaderRead::kClose;
    }
  }
  // A new connection keeps the header limit that start() armed, counted from its accept; the
  // others get a fresh limit here, for the quiet wait or for a header already begun.
  if (phase_ != Phase::kNew) {
    if (s.buffer.empty()) {
      enter(Phase::kQuiet);
      arm(Limit::kPark,
          std::min(idleSince_ + settings.parkAfter, idleSince_ + settings.idleTimeout));
    } else {
      enter(Phase::kActive);
      s.requestStart = Clock::now();
      arm(Limit::kHeader, s.requestStart + settings.headerTimeout);
    }
  } else {
    s.requestStart = idleSince_;
  }

  for (;;) {
    if (!s.buffer.empty()) {
      if (phase_ == Phase::kQuiet || phase_ == Phase::kParked) {
        enter(Phase::kActive);
        s.requestStart = Clock::now();
        arm(Limit::kHeader, s.requestStart + settings.headerTimeout);
      }
      // Changes something only for a new connection, which becomes active with its first bytes and
      // keeps its accept time as requestStart.
      enter(Phase::kActive);
      error_code ec;
      const std::size_t used = s.parser->put(asio::buffer(s.buffer.data()), ec);
      s.buffer.consume(used);
      s.headerBytes += used;
      const bool done = !ec && s.parser->is_header_done();
      if (done && s.headerBytes <= settings.maxHeaderBytes) {
        co_return HeaderRead::kRead;
      }
      // A finished header that gets here is too long. An unfinished one is refused as soon as
      // parsed and unparsed bytes together exceed the limit: 3000 parsed and 5200 waiting fail a
      // limit of 8192 without another read.
      const bool withinShare = done || hold.update(s.headerBytes + s.buffer.size());
      if (done || ec == beasthttp::error::header_limit || !withinShare ||
          (ec == beasthttp::error::need_more &&
           s.headerBytes + s.buffer.size() > settings.maxHeaderBytes)) {
        co_await reject(431, {});
        co_return HeaderRead::kClose;
      }
      // Must follow the 431 check, since header_limit is an error too and would be answered with
      // 400 here.
      if (ec && ec != beasthttp::error::need_more) {
        co_await reject(400, {});
        co_return HeaderRead::kClose;
      }
    }
    // interrupt() ends only a wait already begun, so a close asked for earlier is noticed here,
    // before suspending.
    if (closing_ != Closing::kNone && phase_ == Phase::kQuiet && !requestWaiting()) {
      co_return HeaderRead::kClose;
    }
    const ReadResult result = co_await readMore();
    if (result == ReadResult::kData) {
      continue;
    }
    // Only the park limit leads to parking; a header limit that passes closes the connection
    // without an answer.
    if (result == ReadResult::kTimedOut && limit_ == Limit::kPark) {
      if (!s.buffer.empty()) {
        continue;  // bytes arrived just as the park timer fired
      }
      co_return HeaderRead::kPark;
    }
    co_return HeaderRead::kClose;
  }
}

}  // namespace qora::http
