// A new or quiet connection without a session: waiting for readiness, and waking up.

#include <boost/asio/bind_allocator.hpp>

#include "http/connection.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

using boost::system::error_code;

void Connection::waitForReadable() {
  if (waitingForReadable_) {
    return;
  }
  waitingForReadable_ = true;
  readableWhileParking_ = false;
  // Allocated with the connection's record, apart from the memory of requests.
  socket_.async_wait(
      asio::socket_base::wait_read,
      asio::bind_allocator(std::pmr::polymorphic_allocator<>(&owner_.loop().connectionMemory()),
                           [this](const error_code& ec) { onReadable(ec); }));
}

void Connection::handBackSession() {
  session_->readCancel.slot().clear();
  owner_.giveBack(std::move(session_), true);
}

void Connection::park() {
  if (session_) {
    handBackSession();
  }
  enter(Phase::kParked);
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
  if (phase_ != Phase::kParked && phase_ != Phase::kNew) {
    // Readable before the serving coroutine has handed back its session, or a wait that the
    // coroutine overtook by reading the request itself.
    readableWhileParking_ = !ec;
    return;
  }
  if (ec) {
    close();
    return;
  }
  resume();  // during a shutdown too: a request that arrived is answered, an end of input closes
}

}  // namespace qora::http
