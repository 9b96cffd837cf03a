// A new or quiet connection without a session, and the readiness events that wake it or the
// waits of its serving coroutine.

#include "http/connection.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

bool Connection::park() {
  enter(Phase::kParked);
  arm(Limit::kIdle, idleSince_ + owner_.core().settings.idleTimeout);
  if (socket_.readable()) {
    return true;  // input arrived while the request was ending: served at once
  }
  serving_ = false;
  return false;
}

void Connection::ready(std::uint32_t events) {
  socket_.noteEvents(events);
  if (closing_) {
    return;
  }
  if (!serving_) {
    // New or parked: during a shutdown too, a request that arrived is answered, and an end
    // of input closes.
    if (socket_.readable()) {
      resume();
    }
    return;
  }
  Session& s = *session_;
  if (s.pumping && socket_.readable()) {
    pump();
  }
  if ((s.waitingFor == Wait::kReadable && socket_.readable()) ||
      (s.waitingFor == Wait::kWritable && socket_.writable())) {
    resumeNow(s.waiter);  // last: the coroutine may end the connection before this returns
  }
}

}  // namespace qora::http
