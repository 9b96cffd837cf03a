// The one timer entry of a connection: which limit it stands for, and what its expiry ends.

#include "http/connection.hpp"
#include "http/connection_session.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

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
  if (limit_ == Limit::kRead && session_) {
    // The request ran out of time to arrive: what still reads it gives up, and so does the handler.
    session_->readTimedOut = true;
    if (session_->context) {
      session_->context->cancel();
    }
  }
  if (serving_) {
    // A quiet connection parks; any other limit fails what waits on the socket.
    interrupt();
  } else {
    closeSoon();  // a new connection that sent nothing, or a parked one idle for too long
  }
}

}  // namespace qora::http
