#include "http/connection.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"
#include "http/request_checks.hpp"
#include "http/response_head.hpp"
#include "http/target.hpp"

namespace qora::http {

namespace {

namespace beasthttp = boost::beast::http;
using boost::system::error_code;

// Read room beyond the header limit, so that a header just at the limit and the start of a
// body fit in one buffer.
constexpr std::size_t kReadSlack = 4096;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kIdleBufferCapacity = 16 << 10;

bool isContinueExpectation(std::string_view value) {
  return Headers::equalsIgnoringCase(value, "100-continue");
}

}  // namespace

Connection::Connection(LoopServer& owner, Socket socket)
    : owner_(owner), socket_(std::move(socket)) {
  owner_.core().connections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  error_code ignored;
  socket_.close(ignored);
  owner_.core().connections.fetch_sub(1, std::memory_order_acq_rel);
}

void Connection::start(std::list<Connection>::iterator self) {
  self_ = self;
  idleSince_ = Clock::now();
  arm(Limit::kHeader, idleSince_ + owner_.core().settings.headerTimeout);
  resume();
}

void Connection::resume() {
  asio::co_spawn(owner_.loop().io(), serve(),
                 [this](const std::exception_ptr& failure, Outcome outcome) {
                   if (failure) {
                     outcome = Outcome::kClose;
                   }
                   // After the coroutine frame is gone.
                   asio::post(owner_.loop().io(), [this, outcome] { finished(outcome); });
                 });
}

void Connection::finished(Outcome outcome) {
  if (outcome == Outcome::kPark && !closeRequested_) {
    park();
    return;
  }
  close();
}

void Connection::close() {
  disarm();
  if (waitingForReadable_) {
    // The readiness wait still refers to this connection: it ends the connection when it
    // comes back, cancelled.
    closing_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  owner_.remove(self_);  // destroys this
}

void Connection::waitForReadable() {
  if (waitingForReadable_) {
    return;
  }
  waitingForReadable_ = true;
  readableWhileParking_ = false;
  socket_.async_wait(asio::socket_base::wait_read,
                     [this](const error_code& ec) { onReadable(ec); });
}

void Connection::park() {
  session_->readCancel.slot().clear();
  owner_.keepSpareSession(std::move(session_));
  phase_ = Phase::kParked;
  arm(Limit::kIdle, idleSince_ + owner_.core().settings.idleTimeout);
  if (readableWhileParking_) {
    resume();
  } else if (!waitingForReadable_) {
    waitForReadable();
  }
}

void Connection::onReadable(const error_code& ec) {
  waitingForReadable_ = false;
  if (closing_) {
    close();
    return;
  }
  if (phase_ != Phase::kParked) {
    // Readable before the serving coroutine has handed back its session, or a wait that the
    // coroutine overtook by reading the request itself.
    readableWhileParking_ = !ec;
    return;
  }
  if (ec || closeRequested_) {
    close();
    return;
  }
  resume();
}

void Connection::closeWhenIdle() {
  closeRequested_ = true;
  if (phase_ != Phase::kActive) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

void Connection::abort() {
  closeRequested_ = true;
  aborted_ = true;
  if (session_ && session_->context) {
    session_->context->cancel();
  }
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::arm(Limit limit, Clock::time_point at) {
  limit_ = limit;
  timedOut_ = false;
  owner_.loop().wheel().schedule(timeout_, at);
}

void Connection::disarm() {
  limit_ = Limit::kNone;
  timeout_.cancel();
}

void Connection::onTimeout() {
  timedOut_ = true;
  if (limit_ == Limit::kPark && session_) {
    // Going quiet. The readiness wait is queued behind the pending read before that read is
    // cancelled, so no arrival can fall between them, and waking up costs no extra system call.
    waitForReadable();
    session_->readCancel.emit(asio::cancellation_type::all);
    return;
  }
  if (limit_ == Limit::kRead && session_) {
    // The request ran out of time to arrive: what still reads it gives up, and so does the handler.
    session_->readTimedOut = true;
    if (session_->context) {
      session_->context->cancel();
    }
  }
  error_code ignored;
  socket_.cancel(ignored);
}

Task<Connection::ReadResult> Connection::readMore() {
  Session& s = *session_;
  const std::span<char> space = s.buffer.prepare(kReadChunk);
  auto token = asio::bind_cancellation_slot(s.readCancel.slot(), kAwaitTuple);
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), std::move(token));
  if (!ec) {
    s.buffer.commit(n);
    co_return ReadResult::kData;
  }
  if (ec == asio::error::operation_aborted) {
    co_return timedOut_ ? ReadResult::kTimedOut : ReadResult::kCancelled;
  }
  co_return ReadResult::kClosed;
}

Task<Connection::Outcome> Connection::serve() {
  const ServerSettings& settings = owner_.core().settings;
  if (!session_) {
    session_ = owner_.takeSpareSession();
  }
  if (!session_) {
    session_ = std::make_unique<Session>(owner_.loop().io(), settings.maxHeaderBytes + kReadSlack);
  }
  for (;;) {
    bool parkInstead = false;
    const bool haveHeader = co_await readHeader(parkInstead);
    if (!haveHeader) {
      co_return parkInstead ? Outcome::kPark : Outcome::kClose;
    }
    const bool keepGoing = co_await handleRequest();
    if (!keepGoing) {
      co_return Outcome::kClose;
    }
    idleSince_ = Clock::now();
    if (session_->buffer.capacity() > kIdleBufferCapacity) {
      session_->buffer.shrinkTo(kIdleBufferCapacity);
    }
  }
}

Task<bool> Connection::readHeader(bool& parkInstead) {
  Session& s = *session_;
  const ServerSettings& settings = owner_.core().settings;
  s.request.reset();
  s.response.reset();
  s.parser.emplace(s.request, static_cast<std::uint32_t>(settings.maxHeaderBytes + 1));
  s.headerBytes = 0;

  if (phase_ != Phase::kNew) {
    if (s.buffer.empty()) {
      phase_ = Phase::kQuiet;
      arm(Limit::kPark,
          std::min(idleSince_ + settings.parkAfter, idleSince_ + settings.idleTimeout));
    } else {
      phase_ = Phase::kActive;
      s.requestStart = Clock::now();
      arm(Limit::kHeader, s.requestStart + settings.headerTimeout);
    }
  } else {
    s.requestStart = idleSince_;
  }

  for (;;) {
    if (!s.buffer.empty()) {
      if (phase_ == Phase::kQuiet || phase_ == Phase::kParked) {
        phase_ = Phase::kActive;
        s.requestStart = Clock::now();
        arm(Limit::kHeader, s.requestStart + settings.headerTimeout);
      }
      phase_ = Phase::kActive;
      error_code ec;
      const std::size_t used = s.parser->put(asio::buffer(s.buffer.data()), ec);
      s.buffer.consume(used);
      s.headerBytes += used;
      const bool done = !ec && s.parser->is_header_done();
      if (done && s.headerBytes <= settings.maxHeaderBytes) {
        co_return true;
      }
      if (done || ec == beasthttp::error::header_limit ||
          (ec == beasthttp::error::need_more &&
           s.headerBytes + s.buffer.size() > settings.maxHeaderBytes)) {
        co_await reject(431, {});
        co_return false;
      }
      if (ec && ec != beasthttp::error::need_more) {
        co_await reject(400, {});
        co_return false;
      }
    }
    if (closeRequested_ && phase_ != Phase::kActive) {
      co_return false;
    }
    const ReadResult result = co_await readMore();
    if (result == ReadResult::kData) {
      continue;
    }
    if (result == ReadResult::kTimedOut && limit_ == Limit::kPark && s.buffer.empty()) {
      parkInstead = true;
    } else if (result == ReadResult::kTimedOut && limit_ == Limit::kPark) {
      continue;  // bytes arrived just as the park timer fired
    }
    co_return false;
  }
}

Task<bool> Connection::handleRequest() {
  Session& s = *session_;
  const ServerSettings& settings = owner_.core().settings;
  Request& request = s.request;
  Response& response = s.response;
  RequestParser& parser = *s.parser;

  if (const std::optional<std::string_view> refusal = headerRefusal(request)) {
    co_await reject(400, *refusal);
    co_return false;
  }
  const std::optional<std::string_view> path = targetPath(request.method(), request.target());
  std::string scratch;
  if (!path || !routingPath(*path, scratch)) {
    co_await reject(400, {});
    co_return false;
  }
  request.path_ = *path;

  const Clock::time_point headerDone = Clock::now();
  s.writeDeadline = headerDone + settings.writeTimeout;
  arm(Limit::kRead, s.requestStart + settings.readTimeout);
  s.keepAlive = parser.keep_alive();
  s.expectContinue = request.version() == 11 && !parser.is_done() &&
                     isContinueExpectation(request.headers().get("Expect"));
  s.continueSent = false;
  s.bodyBroken = false;
  s.peerGone = false;
  s.readTimedOut = false;

  s.context.emplace(owner_.loop().wheel(), static_cast<Context::Activation*>(this));
  request.context_ = &*s.context;
  request.body_ = this;
  request.peer_ = {&Connection::peerAddress, this};

  bool panicked = false;
  try {
    Task<void> handling = owner_.core().handler(response, request);
    co_await std::move(handling);
  } catch (const std::exception& e) {
    panicked = true;
    log::info("http: panic serving " + request.remoteAddr() + ": " + e.what());
  } catch (...) {
    panicked = true;
    log::info("http: panic serving " + request.remoteAddr());
  }
  co_await stopPump();
  s.context.reset();
  request.context_ = nullptr;
  if (panicked || aborted_) {
    co_return false;
  }

  bool closeAfter = !s.keepAlive || response.closesAfterReply() || closeRequested_ || s.peerGone ||
                    owner_.core().shuttingDown.load(std::memory_order_relaxed);
  if (!parser.is_done()) {
    const bool drained = co_await drainBody();
    closeAfter = closeAfter || !drained;
  }
  const bool written = co_await writeResponse(closeAfter);
  if (!written) {
    co_return false;
  }
  if (closeAfter) {
    // Unread input would make closing reset the connection, perhaps before the answer is read.
    if (!parser.is_done() || !s.buffer.empty()) {
      co_await lingerAndClose();
    }
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::writeResponse(bool closeAfter) {
  Session& s = *session_;
  Request& request = s.request;
  Response& response = s.response;
  if (!response.statusSent()) {
    response.writeHeader(200);
  }
  const int status = response.status();
  ConnectionField connection = ConnectionField::kNone;
  if (closeAfter && request.version() >= 11) {
    connection = ConnectionField::kClose;
  } else if (!closeAfter && request.version() == 10) {
    connection = ConnectionField::kKeepAlive;
  }
  std::optional<std::size_t> contentLength;
  if (bodyAllowedForStatus(status)) {
    contentLength = response.body().size();
  }
  s.head.clear();
  appendResponseHead(s.head, status, response.sentHeaders(), connection, contentLength);
  const bool withBody = contentLength && request.method() != "HEAD" && !response.body().empty();
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(s.head), withBody ? asio::buffer(response.body()) : asio::const_buffer()};
  arm(Limit::kWrite, s.writeDeadline);
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwaitTuple);
  disarm();
  co_return !ec;
}

Task<void> Connection::reject(int status, std::string_view detail) {
  Session& s = *session_;
  s.head = plainTextRejection(status, detail);
  arm(Limit::kWrite, Clock::now() + owner_.core().settings.writeTimeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(s.head), kAwaitTuple);
  disarm();
  if (!ec) {
    co_await lingerAndClose();
  }
}

Task<void> Connection::lingerAndClose() {
  // Stop sending, then read and drop what is still coming for a moment, so that closing does
  // not reset the connection under an answer the client has not read yet.
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  Session& s = *session_;
  arm(Limit::kLinger, Clock::now() + owner_.core().settings.lingerTimeout);
  std::size_t dropped = 0;
  while (dropped < owner_.core().settings.maxDrainBytes) {
    s.buffer.consume(s.buffer.size());
    const ReadResult result = co_await readMore();
    if (result != ReadResult::kData) {
      break;
    }
    dropped += s.buffer.size();
  }
  disarm();
}

// ---- Reading while the handler runs -------------------------------------------------------

void Connection::contextWatched() {
  startPump();
}

std::string Connection::peerAddress(const void* self) {
  const auto& connection = *static_cast<const Connection*>(self);
  error_code ec;
  const auto peer = connection.socket_.remote_endpoint(ec);
  if (ec) {
    return {};
  }
  const asio::ip::address address = peer.address();
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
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

// ---- The request body ---------------------------------------------------------------------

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
