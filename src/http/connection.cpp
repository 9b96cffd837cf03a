#include "http/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"
#include "http/request_checks.hpp"
#include "http/response_head.hpp"
#include "http/target.hpp"

namespace qora::http {

namespace {

using boost::system::error_code;

constexpr std::size_t kIdleBufferCapacity = 16 << 10;

bool isContinueExpectation(std::string_view value) {
  return Headers::equalsIgnoringCase(value, "100-continue");
}

}  // namespace

Connection::Connection(LoopServer& owner, Socket socket)
    : owner_(owner), socket_(std::move(socket)) {
  owner_.core().connections.fetch_add(1, std::memory_order_relaxed);
  owner_.core().metrics.idle.increment();
}

Connection::~Connection() {
  if (session_) {
    owner_.giveBack(std::move(session_), false);
  }
  error_code ignored;
  socket_.close(ignored);
  const ServerMetrics& metrics = owner_.core().metrics;
  (phase_ == Phase::kActive ? metrics.active : metrics.idle).decrement();
  owner_.core().connections.fetch_sub(1, std::memory_order_acq_rel);
}

void Connection::enter(Phase next) {
  const bool wasActive = phase_ == Phase::kActive;
  const bool active = next == Phase::kActive;
  phase_ = next;
  if (wasActive != active) {
    const ServerMetrics& metrics = owner_.core().metrics;
    (active ? metrics.idle : metrics.active).moveOneTo(active ? metrics.active : metrics.idle);
  }
}

void Connection::start(std::pmr::list<Connection>::iterator self) {
  self_ = self;
  idleSince_ = Clock::now();
  arm(Limit::kHeader, idleSince_ + owner_.core().settings.headerTimeout);
  // No session until the first request is in: a burst of new connections would otherwise
  // each take one and wait with it.
  waitForReadable();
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
  // Parking takes the readiness path, which serves what arrived during a shutdown.
  if (outcome == Outcome::kPark && (!closeRequested_ || requestWaiting())) {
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

void Connection::closeWhenIdle() {
  closeRequested_ = true;
  // A proxy sends on a reused connection at any moment, and a new connection was opened to
  // send a request: closing either now would lose that request unanswered.
  if (phase_ == Phase::kNew || phase_ == Phase::kActive || requestWaiting()) {
    return;
  }
  error_code ignored;
  socket_.cancel(ignored);
}

bool Connection::requestWaiting() const {
  error_code ec;
  const std::size_t waiting = socket_.available(ec);
  return !ec && waiting > 0;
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

Task<Connection::Outcome> Connection::serve() {
  if (!session_) {
    session_ = owner_.lendSession();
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

  const ServerCore& core = owner_.core();
  bool closeAfter = !s.keepAlive || response.closesAfterReply() || closeRequested_ || s.peerGone ||
                    core.shuttingDown.load(std::memory_order_relaxed) ||
                    core.draining.load(std::memory_order_relaxed);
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
  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(s.head), withBody ? asio::buffer(response.body()) : asio::const_buffer()};
  if (!closeAfter && !owner_.quietMayKeepSession()) {
    // This connection parks right after the answer, so nothing is gained by waiting for the
    // write's completion in another turn of the loop: most answers leave in one call.
    std::size_t sent = sendNow(buffers);
    if (sent == buffers[0].size() + buffers[1].size()) {
      co_return true;
    }
    for (asio::const_buffer& buffer : buffers) {
      const std::size_t taken = std::min(sent, buffer.size());
      buffer += taken;
      sent -= taken;
    }
  }
  arm(Limit::kWrite, s.writeDeadline);
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwaitTuple);
  disarm();
  co_return !ec;
}

std::size_t Connection::sendNow(std::span<const asio::const_buffer> buffers) {
  std::array<iovec, 2> parts{};
  const std::size_t count = std::min(parts.size(), buffers.size());
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Task<void> Connection::reject(int status, std::string_view detail) {
  const ServerMetrics& metrics = owner_.core().metrics;
  (status == 431 ? metrics.rejectedHeaderTooLarge : metrics.rejectedBadRequest).add();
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

}  // namespace qora::http
