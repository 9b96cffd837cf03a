#include "hostile/loopback_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/loopback_connection.hpp"

namespace qora::support {

void raiseDescriptorLimit(std::size_t descriptors) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= descriptors) {
    return;
  }
  // Only the soft limit is raised; going past the hard limit takes privileges, so the test stops
  // here.
  if (limit.rlim_max < descriptors) {
    throw std::runtime_error("the descriptor limit is below " + std::to_string(descriptors));
  }
  limit.rlim_cur = descriptors;
  setrlimit(RLIMIT_NOFILE, &limit);
}

LoopbackSocket::LoopbackSocket(std::uint16_t port) : fd_(connectToLoopback(port)), recorder_(port) {
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

long LoopbackSocket::sendSome(std::string_view bytes) {
  const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    recorder_.sent(bytes.substr(0, static_cast<std::size_t>(n)));
    return n;
  }
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

bool LoopbackSocket::peerClosed(std::string& received) {
  for (;;) {
    const ssize_t n = receiveRecorded(fd_.get(), received, recorder_);
    if (n > 0) {
      continue;
    }
    if (n == 0) {
      return true;
    }
    return !(errno == EAGAIN || errno == EINTR);
  }
}

Poured pour(LoopbackSocket& socket, std::string_view head, char fill, std::size_t fillBytes,
            std::string_view tail, double limitSeconds, double lingerSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto elapsed = [start] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // One 64 KiB block is sent again and again, so even a fill of 1 << 40 bytes costs no more
  // memory.
  const std::string filler(64 << 10, fill);
  const std::size_t total = head.size() + fillBytes + tail.size();
  Poured poured;
  std::optional<double> allSentAt;
  while (elapsed() < limitSeconds) {
    if (socket.peerClosed(poured.received)) {
      poured.closed = true;
      break;
    }
    if (poured.sent < total) {
      // `sent` alone tells where the stream stands, so a partial send resumes at the exact byte,
      // across head, fill and tail.
      std::string_view next;
      if (poured.sent < head.size()) {
        next = head.substr(poured.sent);
      } else if (poured.sent < head.size() + fillBytes) {
        next = std::string_view(filler).substr(
            0, std::min(filler.size(), head.size() + fillBytes - poured.sent));
      } else {
        next = tail.substr(poured.sent - head.size() - fillBytes);
      }
      const long taken = socket.sendSome(next);
      if (taken > 0) {
        poured.sent += static_cast<std::size_t>(taken);
        continue;
      }
    } else if (!allSentAt) {
      allSentAt = elapsed();
    } else if (elapsed() - *allSentAt > lingerSeconds) {
      break;
    }
    pollfd events{.fd = socket.fd(), .events = POLLIN | POLLOUT, .revents = 0};
    // A socket with room to send is ready at once, so still asking for POLLOUT would turn the wait
    // into a busy loop.
    if (poured.sent >= total) {
      events.events = POLLIN;
    }
    ::poll(&events, 1, 10);
  }
  poured.seconds = elapsed();
  return poured;
}

}  // namespace qora::support
