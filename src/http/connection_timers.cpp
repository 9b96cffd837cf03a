// The one timer entry of a connection: which limit it stands for, and what its expiry ends.

#include "http/connection.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

using boost::system::error_code;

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

}  // namespace qora::http
