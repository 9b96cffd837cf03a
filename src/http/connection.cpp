#include "http/connection.hpp"

#include <algorithm>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "http/connection_servant.hpp"
#include "http/loop_server.hpp"
#include "http/request_checks.hpp"
#include "http/response_head.hpp"
#include "http/target.hpp"

namespace qora::http {

namespace {

// 16 << 10 is 16,384 bytes; a buffer that one large request grew past this is cut back after the
// answer.
constexpr std::size_t kIdleBufferCapacity = 16 << 10;

bool isContinueExpectation(std::string_view value) {
  return Headers::equalsIgnoringCase(value, "100-continue");
}

// Works because send() shortens the buffers in place by what it took; an empty body buffer counts
// as sent.
bool unsent(std::span<const asio::const_buffer> buffers) {
  return std::any_of(buffers.begin(), buffers.end(),
                     [](const asio::const_buffer& buffer) { return buffer.size() > 0; });
}

}  // namespace

Connection::Connection(LoopServer& owner, int fd) : owner_(owner), socket_(fd) {
  owner_.core().connections.fetch_add(1, std::memory_order_relaxed);
  owner_.core().metrics.idle.increment();
}

Connection::~Connection() {
  const ServerMetrics& metrics = owner_.core().metrics;
  (phase_ == Phase::kActive ? metrics.active : metrics.idle).decrement();
  owner_.core().connections.fetch_sub(1, std::memory_order_acq_rel);
}

// The gauges move only when the active state changes: kNew to kActive shifts one from idle to
// active, kQuiet to kParked shifts nothing.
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
  // No servant until the first request is in: a burst of new connections would otherwise
  // each take one and wait with it.
  if (!owner_.events().watch(socket_.handle(), *this)) {
    closeSoon();
  }
}

void Connection::closeAt(Closing step) {
  // Nothing removed comes back, nor does an aborted connection wait to be idle; removal is
  // posted only for a connection that no servant serves, whose coroutine could not end it.
  QORA_ASSERT(step != Closing::kRemoving || servant_ == nullptr);
  closing_ = std::max(closing_, step);
}

void Connection::resume() {
  QORA_ASSERT(servant_ == nullptr && closing_ != Closing::kRemoving);
  owner_.lendServant(*this);
}

bool Connection::finished(Outcome outcome) {
  // Parking takes the readiness path, which serves what arrived during a shutdown.
  if (outcome == Outcome::kPark && (closing_ == Closing::kNone || requestWaiting())) {
    return park();
  }
  close();
  return false;
}

void Connection::close() {
  disarm();
  owner_.remove(self_);  // destroys this
}

void Connection::closeSoon() {
  if (closing_ == Closing::kRemoving) {
    return;
  }
  closeAt(Closing::kRemoving);
  disarm();
  asio::post(owner_.loop().io(), [this] { owner_.remove(self_); });
}

void Connection::interrupt() {
  if (!servant_) {
    return;
  }
  Servant& s = *servant_;
  if (s.waitingFor != Wait::kNothing) {
    s.waitingFor = Wait::kInterrupted;
    wakeLater();
  }
  if (s.pump == Pump::kReading) {
    pumpFailed();
  }
}

void Connection::closeWhenIdle() {
  closeAt(Closing::kWhenIdle);
  // A proxy sends on a reused connection at any moment, and a new connection was opened to
  // send a request: closing either now would lose that request unanswered.
  if (phase_ == Phase::kNew || phase_ == Phase::kActive || requestWaiting()) {
    return;
  }
  if (servant_) {
    interrupt();  // the quiet wait for a next request ends, and with it the connection
  } else {
    closeSoon();
  }
}

std::optional<Connection::Clock::time_point> Connection::waitingSince() const {
  if (closing_ == Closing::kRemoving || phase_ == Phase::kActive) {
    return std::nullopt;
  }
  return idleSince_;
}

void Connection::shed() {
  closeAt(Closing::kWhenIdle);
  if (servant_) {
    interrupt();  // the quiet wait ends, and with it the connection
  } else {
    closeSoon();
  }
}

bool Connection::requestWaiting() const {
  return socket_.available() > 0;
}

void Connection::abort() {
  closeAt(Closing::kAborted);
  if (servant_ && servant_->context) {
    servant_->context->cancel();
  }
  if (servant_) {
    interrupt();
  } else {
    closeSoon();
  }
}

Task<Connection::Outcome> Connection::serve() {
  for (;;) {
    const HeaderRead header = co_await readHeader();
    if (header != HeaderRead::kRead) {
      co_return header == HeaderRead::kPark ? Outcome::kPark : Outcome::kClose;
    }
    const bool keepGoing = co_await handleRequest();
    if (!keepGoing) {
      co_return Outcome::kClose;
    }
    idleSince_ = Clock::now();
    if (servant_->buffer.capacity() > kIdleBufferCapacity) {
      servant_->buffer.shrinkTo(kIdleBufferCapacity);
    }
  }
}

Task<bool> Connection::handleRequest() {
  Servant& s = *servant_;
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
  const bool expectsContinue = request.version() == 11 && !parser.is_done() &&
                               isContinueExpectation(request.headers().get("Expect"));
  s.body = expectsContinue ? BodyState::kContinueOwed : BodyState::kReadable;
  s.pump = Pump::kOff;

  s.context.emplace(owner_.loop().wheel(), static_cast<Context::Activation*>(this));
  request.context_ = &*s.context;
  request.body_ = this;
  request.peer_ = {&Connection::peerOf, this};

  bool panicked = false;
  try {
    // Named, then awaited: making the handler's frame (which may throw) and running it are both
    // inside the try, and the Task owning the frame lives to the end of the block.
    Task<void> handling = owner_.core().handler(response, request);
    co_await std::move(handling);
  } catch (const std::exception& e) {
    panicked = true;
    log::info("http: panic serving " + request.remoteAddr() + ": " + e.what());
  } catch (...) {
    panicked = true;
    log::info("http: panic serving " + request.remoteAddr());
  }
  stopPump();
  s.context.reset();
  request.context_ = nullptr;
  if (panicked || closing_ == Closing::kAborted) {
    co_return false;
  }

  const ServerCore& core = owner_.core();
  bool closeAfter = !s.keepAlive || response.closesAfterReply() || closing_ != Closing::kNone ||
                    s.pump == Pump::kInputEnded ||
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
  if (settings.answered) {
    settings.answered(Answered{request, response, s.bytesOut, Clock::now() - s.requestStart});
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
  Servant& s = *servant_;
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
  s.bytesOut = buffers[0].size() + buffers[1].size();
  // Most answers leave in this one call, with no limit to arm.
  if (!socket_.send(buffers)) {
    co_return false;
  }
  if (unsent(buffers)) {
    arm(Limit::kWrite, s.writeDeadline);
    const bool written = co_await writeAll(buffers);
    disarm();
    co_return written;
  }
  co_return true;
}

// Tries to send first and waits only for a remainder. It arms no limit itself, so the caller's
// armed limit is what bounds the wait.
Task<bool> Connection::writeAll(std::span<asio::const_buffer> buffers) {
  bool failed = !socket_.send(buffers);
  while (!failed && unsent(buffers)) {
    failed = !co_await waitFor(Wait::kWritable) || !socket_.send(buffers);
  }
  co_return !failed;
}

Task<void> Connection::reject(int status, std::string_view detail) {
  const ServerMetrics& metrics = owner_.core().metrics;
  (status == 431 ? metrics.rejectedHeaderTooLarge : metrics.rejectedBadRequest).add();
  Servant& s = *servant_;
  s.head = plainTextRejection(status, detail);
  arm(Limit::kWrite, Clock::now() + owner_.core().settings.writeTimeout);
  std::array<asio::const_buffer, 1> buffers{asio::buffer(s.head)};
  const bool written = co_await writeAll(buffers);
  disarm();
  if (written) {
    co_await lingerAndClose();
  }
}

Task<void> Connection::lingerAndClose() {
  // Stop sending, then read and drop what is still coming for a moment, so that closing does
  // not reset the connection under an answer the client has not read yet.
  socket_.shutdownSend();
  Servant& s = *servant_;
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

const Peer& Connection::peerOf(const void* self) {
  const auto& connection = *static_cast<const Connection*>(self);
  Servant* servant = connection.servant_;
  QORA_ASSERT(servant != nullptr);  // requests live in the servant that serves them
  // Asked once per connection while it keeps its servant, not once per request.
  if (!servant->peer) {
    servant->peer.emplace(connection.socket_.peer());
  }
  return *servant->peer;
}

}  // namespace qora::http
