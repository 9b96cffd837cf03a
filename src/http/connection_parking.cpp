// A new or quiet connection without a servant, and the readiness events that wake it or the
// waits of its serving coroutine.

#include "base/assert.hpp"
#include "http/connection.hpp"
#include "http/connection_servant.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

bool Connection::park() {
  QORA_ASSERT(servant_ != nullptr);
  enter(Phase::kParked);
  arm(Limit::kIdle, idleSince_ + owner_.core().settings.idleTimeout);
  if (socket_.readable()) {
    return true;  // input arrived while the request was ending: served at once
  }
  servant_ = nullptr;  // the servant goes back to the loop
  return false;
}

void Connection::ready(std::uint32_t events) {
  socket_.noteEvents(events);
  if (closing_ == Closing::kRemoving) {
    return;
  }
  if (!servant_) {
    // New or parked: during a shutdown too, a request that arrived is answered, and an end
    // of input closes.
    if (socket_.readable()) {
      resume();
    }
    return;
  }
  Servant& s = *servant_;
  if (s.pump == Pump::kReading && socket_.readable()) {
    pump();
  }
  if ((s.waitingFor == Wait::kReadable && socket_.readable()) ||
      (s.waitingFor == Wait::kWritable && socket_.writable())) {
    resumeNow(s.waiter);  // last: the coroutine may end the connection before this returns
  }
}

}  // namespace qora::http
