/*
 * Lets a coroutine sleep until libpq's socket is ready, by watching a duplicate descriptor whose
 * closing leaves libpq's own one open.
 */
#include "platform/pg/socket_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qora::pg {

Result<Socket> watchSocketOf(asio::io_context& io, PGconn* conn) {
  const int fd = PQsocket(conn);
  if (fd < 0) {
    return Error::New("connection has no socket");
  }
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return Error::New(std::string("duplicate socket: ") + std::strerror(errno));
  }
  Socket socket(io);
  boost::system::error_code error;
  // The socket owns the copy only once assign() succeeds, so the failure path closes it by hand.
  socket.assign(copy, error);
  if (error) {
    close(copy);
    return Error::New("watch socket: " + error.message());
  }
  return socket;
}

Task<Error> waitSocket(Context& ctx, Socket& socket, WaitType what) {
  if (Error ended = ctx.err()) {
    co_return ended;
  }
  // Cancelling completes the wait with an error of its own, so the context is asked first
  // afterwards and its error wins.
  const Context::Watch watch(ctx, [&socket] { socket.cancel(); });
  auto outcome = co_await socket.async_wait(what, kAwaitTuple);
  if (Error ended = ctx.err()) {
    co_return ended;
  }
  if (const auto& [error] = outcome; error) {
    co_return Error::New("wait on socket: " + error.message());
  }
  co_return Error();
}

}  // namespace qora::pg
