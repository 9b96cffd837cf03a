#include "http/loop_server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "http/connection_servant.hpp"

namespace qora::http {

namespace {

using boost::system::error_code;

constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLastBackoff = std::chrono::seconds(1);
constexpr auto kTrimDelay = std::chrono::seconds(1);
// Connections taken from the listen queue each time the loop is woken for it.
constexpr std::size_t kAcceptBatch = 64;

}  // namespace

LoopServer::LoopServer(Loop& loop, ServerCore& core)
    : loop_(loop),
      core_(core),
      acceptor_(loop.io()),
      events_(loop.io()),
      trimTimer_(loop.io()),
      connections_(&loop.connectionMemory()) {
  // giveBack() runs on a servant's coroutine, where it must not fail.
  spareServants_.reserve(kWarmServants);
}

LoopServer::~LoopServer() {
  for (Connection::Servant* servant : spareServants_) {
    servant->retire();
  }
}

void LoopServer::serve(const asio::ip::tcp::endpoint& local, int listenerFd) {
  error_code ec;
  acceptor_.assign(local.protocol(), ::dup(listenerFd), ec);
  if (!ec) {
    // acceptQueued() takes queued connections without waiting.
    acceptor_.non_blocking(true, ec);
  }
  if (ec) {
    log::error("serve HTTP", {{"error", "duplicate listener: " + ec.message()}});
    return;
  }
  core_.acceptLoops.fetch_add(1);
  asio::co_spawn(loop_.io(), acceptLoop(), [this](const std::exception_ptr&) {
    core_.acceptLoops.fetch_sub(1);
    core_.somethingEnded();
  });
}

Task<void> LoopServer::acceptLoop() {
  asio::steady_timer backoffTimer(loop_.io());
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [waitError] = co_await acceptor_.async_wait(Acceptor::wait_read, kAwaitTuple);
    if (waitError || !acceptor_.is_open()) {
      co_return;  // closed by the shutdown
    }
    // A burst of connections is taken in at once: accepting one per turn of the loop would
    // leave the rest waiting behind every request of those already served.
    const error_code ec = acceptQueued(kAcceptBatch, Taking::kShare);
    if (!ec || ec == asio::error::would_block || ec == asio::error::connection_aborted) {
      // Taken in, or the client gave up before we took it.
      backoff = std::chrono::milliseconds(0);
      continue;
    }
    // Out of descriptors or memory: wait instead of spinning, and say so.
    backoff = backoff == std::chrono::milliseconds(0)
                  ? kFirstBackoff
                  : std::min<std::chrono::milliseconds>(backoff * 2, kLastBackoff);
    log::info("http: accept error: " + ec.message() + "; retrying in " +
              std::to_string(backoff.count()) + "ms");
    backoffTimer.expires_after(backoff);
    co_await backoffTimer.async_wait(kAwaitTuple);
  }
}

void LoopServer::adopt(int fd) {
  const std::size_t limit = core_.settings.maxConnections;
  if (limit != 0 && core_.connections.load(std::memory_order_relaxed) >= limit && !shedIdlest()) {
    // Told, not left in the listen queue: a load balancer's check learns at once.
    static constexpr std::string_view kFull =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static_cast<void>(::send(fd, kFull.data(), kFull.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
    ::close(fd);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connections_.emplace_back(*this, fd);
  held_.store(connections_.size(), std::memory_order_relaxed);
  Connection& connection = connections_.back();
  connection.start(std::prev(connections_.end()));
  if (core_.shuttingDown.load(std::memory_order_relaxed)) {
    connection.closeWhenIdle();
  }
}

bool LoopServer::holdHeader(std::size_t& held, std::size_t bytes) {
  if (held == 0 && bytes > 0) {
    ++headersHeld_;
  }
  headerBytesHeld_ = headerBytesHeld_ - held + bytes;
  held = bytes;
  const std::size_t budget = core_.settings.maxUnfinishedHeaderBytes;
  return headerBytesHeld_ <= budget || held <= budget / headersHeld_;
}

void LoopServer::releaseHeader(std::size_t& held) {
  if (held > 0) {
    --headersHeld_;
    headerBytesHeld_ -= held;
    held = 0;
  }
}

bool LoopServer::shedIdlest() {
  // The socket is asked only of the one chosen; only when its request has just arrived are
  // all the others asked too.
  for (const bool askEach : {false, true}) {
    Connection* idlest = nullptr;
    Connection::Clock::time_point since = Connection::Clock::time_point::max();
    std::size_t looked = 0;
    for (auto it = connections_.begin(); it != connections_.end() && looked < kShedCandidates;
         ++it, ++looked) {
      const std::optional<Connection::Clock::time_point> waiting = it->waitingSince();
      if (waiting && *waiting < since && !(askEach && it->requestArrived())) {
        since = *waiting;
        idlest = &*it;
      }
    }
    if (idlest == nullptr) {
      return false;
    }
    if (!idlest->requestArrived()) {
      idlest->shed();
      return true;
    }
  }
  return false;
}

error_code LoopServer::acceptQueued(std::size_t most, Taking taking) {
  for (std::size_t taken = 0; taken < most; ++taken) {
    if (taking != Taking::kAll && !(taking == Taking::kPassed && taken == 0) &&
        holdsMoreThanItsShare()) {
      passAccepting();
      return {};
    }
    // Also when the shutdown is closing the acceptor: a queued connection dropped unaccepted
    // would be reset.
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, boost::system::system_category()};
    }
    adopt(fd);
  }
  return {};
}

bool LoopServer::holdsMoreThanItsShare() const {
  const std::size_t loops = core_.acceptLoops.load(std::memory_order_relaxed);
  return loops > 1 &&
         connections_.size() * loops > core_.connections.load(std::memory_order_relaxed) + loops;
}

void LoopServer::passAccepting() {
  if (core_.acceptingPassed.exchange(true, std::memory_order_acq_rel)) {
    return;  // the loop told already goes on with the queue
  }
  LoopServer* fewest = nullptr;
  for (LoopServer* other : core_.loopServers) {
    if (other != this && (fewest == nullptr || other->held_.load(std::memory_order_relaxed) <
                                                   fewest->held_.load(std::memory_order_relaxed))) {
      fewest = other;
    }
  }
  // Posted only while this loop accepts. The server ends accepting on every loop before it
  // destroys their parts, with posts of its own that come after this one.
  asio::post(fewest->loop_.io(), [fewest] {
    fewest->core_.acceptingPassed.store(false, std::memory_order_release);
    if (fewest->acceptor_.is_open()) {
      // An error is left to the loop's own accept loop, which meets it again.
      (void)fewest->acceptQueued(kAcceptBatch, Taking::kPassed);
    }
  });
}

void LoopServer::shutdown() {
  // The kernel completed these handshakes, and their clients may have sent a request already:
  // closing the listener would reset them unanswered.
  if (acceptor_.is_open()) {
    acceptQueued(std::numeric_limits<std::size_t>::max(), Taking::kAll);
  }
  error_code ignored;
  acceptor_.close(ignored);
  for (Connection& connection : connections_) {
    connection.closeWhenIdle();
  }
}

void LoopServer::abort() {
  error_code ignored;
  acceptor_.close(ignored);
  for (Connection& connection : connections_) {
    connection.abort();
  }
}

void LoopServer::lendServant(Connection& connection) {
  ++servantsLent_;
  if (!spareServants_.empty()) {
    Connection::Servant* servant = spareServants_.back();
    spareServants_.pop_back();
    servant->take(connection);
    return;
  }
  auto servant = std::make_unique<Connection::Servant>(core_.settings.maxHeaderBytes);
  Connection::Servant& serving = *servant;
  serving.take(connection);
  asio::co_spawn(loop_.io(), serving.serveConnections(*this),
                 [owned = std::move(servant)](const std::exception_ptr&) {});
}

void LoopServer::giveBack(Connection::Servant& servant, bool reusable) {
  QORA_ASSERT(servantsLent_ > 0);
  --servantsLent_;
  if (reusable && spareServants_.size() < kWarmServants) {
    servant.spare();
    spareServants_.push_back(&servant);
    return;
  }
  servant.retire();
  releaseFreedMemorySoon();
}

void LoopServer::releaseFreedMemorySoon() {
  // The servants of a burst are freed in between the small records of the connections that
  // stay open, so the allocator cannot give their pages back by itself. Once the burst has
  // passed, hand every wholly free page back; at most once a second.
  if (trimTimer_.expiry() > asio::steady_timer::clock_type::now()) {
    return;
  }
  trimTimer_.expires_after(kTrimDelay);
  // Aborted only when the server goes away: the handler then leaves `this` alone.
  trimTimer_.async_wait([this](const error_code& ec) {
    if (ec) {
      return;
    }
    // The trim walks the whole heap: never on the loop's thread, and one at a time.
    const bool trimming = trimming_.valid() &&
                          trimming_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!trimming) {
      trimming_ = std::async(std::launch::async, [] { malloc_trim(0); });
    }
  });
}

void LoopServer::remove(std::pmr::list<Connection>::iterator connection) {
  connections_.erase(connection);
  held_.store(connections_.size(), std::memory_order_relaxed);
  core_.somethingEnded();
}

}  // namespace qora::http
