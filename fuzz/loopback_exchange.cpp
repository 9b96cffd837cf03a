/*
 * Plays one client against a server on the loopback address: sends the given bytes, ends its
 * sending side after a quiet spell and gathers the answer until the peer closes. One poll loop
 * both sends and receives, so a peer that answers before it has read everything cannot block the
 * exchange. If no byte moves in either direction for the silence limit, the result comes back with
 * closed unset; failures of socket, connect and poll are thrown instead.
 */
#include "loopback_exchange.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qora::fuzz {

namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      throw std::runtime_error("socket failed");
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    // An abortive close: no TIME_WAIT on this side.
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects while the socket still blocks, so the connection is established on return; only then is
// it made non-blocking for the poll loop.
void connectLoopback(const Socket& socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect failed");
  }
  ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
}

// Rounds down, so 2.7 ms gives 2, and turns a past deadline into 0, because poll takes a negative
// timeout as no limit.
int millisecondsUntil(Clock::time_point at) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

Exchange exchange(std::uint16_t port, std::string_view bytes, ExchangeTiming timing) {
  Socket socket;
  connectLoopback(socket, port);
  Exchange result;
  bool sending = !bytes.empty();
  bool halfClosed = false;
  const auto halfClose = [&] {
    ::shutdown(socket.fd(), SHUT_WR);
    halfClosed = true;
  };
  Clock::time_point lastProgress = Clock::now();
  while (!result.closed) {
    if (!sending && !halfClosed && timing.quietBeforeHalfClose.count() == 0) {
      halfClose();
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point giveUpAt = lastProgress + timing.silenceLimit;
    if (now >= giveUpAt) {
      return result;
    }
    Clock::time_point wakeAt = giveUpAt;
    if (!sending && !halfClosed) {
      // Counted from this pass, not from lastProgress, so arriving data or a signal starts the
      // quiet spell afresh.
      wakeAt = std::min(wakeAt, now + timing.quietBeforeHalfClose);
    }
    pollfd watched{.fd = socket.fd(),
                   .events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0)),
                   .revents = 0};
    const int ready = ::poll(&watched, 1, millisecondsUntil(wakeAt));
    // After EINTR revents is still 0, so both branches below are skipped and the loop works out
    // its deadlines again.
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error("poll failed");
    }
    if (ready == 0) {
      if (!sending && !halfClosed) {
        halfClose();  // quiet for long enough
      }
      continue;
    }
    if ((watched.revents & POLLOUT) != 0 && sending) {
      const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        lastProgress = Clock::now();
      } else if (errno != EAGAIN && errno != EINTR) {
        bytes = {};  // the server stopped reading; what it answered is still to be read
      }
      sending = !bytes.empty();
    }
    if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[16384];
      const ssize_t n = ::recv(socket.fd(), chunk, sizeof(chunk), 0);
      if (n > 0) {
        result.received.append(chunk, static_cast<std::size_t>(n));
        lastProgress = Clock::now();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A connection reset counts as closed just like an orderly end; bytes received earlier
        // stay in the result.
        result.closed = true;
      }
    }
  }
  return result;
}

}  // namespace qora::fuzz
