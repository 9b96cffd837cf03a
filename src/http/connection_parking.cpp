// A new or quiet connection without a session, and the readiness events that wake it or the
// waits of its serving coroutine.

#include "http/connection.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

void Connection::handBackSession() {
  owner_.giveBack(std::move(session_), true);
}

void Connection::park() {
  if (session_) {
    handBackSession();
  }
  enter(Phase::kParked);
  arm(Limit::kIdle, idleSince_ + owner_.core().settings.idleTimeout);
  if (socket_.readable()) {
    resume();  // input arrived while the coroutine was ending
  }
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
  if (!session_) {
    return;  // the coroutine is ending; parking looks at the socket again
  }
  Session& s = *session_;
  if (s.pumping && socket_.readable()) {
    pump();
  }
  if ((s.waitingFor == Wait::kReadable && socket_.readable()) ||
      (s.waitingFor == Wait::kWritable && socket_.writable())) {
    wakeNow();  // last: the coroutine may hand its session back before this returns
  }
}

}  // namespace qora::http
