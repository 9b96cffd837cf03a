// The one timer entry of a connection: which limit it stands for, and what its expiry ends.

#include "http/connection.hpp"
#include "http/connection_servant.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

void Connection::arm(Limit limit, Clock::time_point at) {
  limit_ = limit;
  owner_.loop().wheel().schedule(timeout_, at);
}

void Connection::disarm() {
  limit_ = Limit::kNone;
  timeout_.cancel();
}

void Connection::onTimeout() {
  if (limit_ == Limit::kRead && servant_) {
    // The request ran out of time to arrive (requestTimedOut()): what still reads it gives up,
    // and so does the handler.
    if (servant_->context) {
      servant_->context->cancel();
    }
  }
  if (servant_) {
    // A quiet connection parks; any other limit fails what waits on the socket.
    interrupt();
  } else {
    closeSoon();  // a new connection that sent nothing, or a parked one idle for too long
  }
}

}  // namespace qora::http
