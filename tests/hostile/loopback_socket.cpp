#include "hostile/loopback_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qora::support {

void raiseDescriptorLimit(std::size_t descriptors) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= descriptors) {
    return;
  }
  if (limit.rlim_max < descriptors) {
    throw std::runtime_error("the descriptor limit is below " + std::to_string(descriptors));
  }
  limit.rlim_cur = descriptors;
  setrlimit(RLIMIT_NOFILE, &limit);
}

LoopbackSocket::LoopbackSocket(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), recorder_(port) {
  if (fd_ < 0) {
    throw std::runtime_error("socket: " + std::to_string(errno));
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int failure = errno;
    ::close(fd_);
    throw std::runtime_error("connect: " + std::to_string(failure));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), recorder_(std::move(other.recorder_)) {}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

long LoopbackSocket::sendSome(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    recorder_.sent(bytes.substr(0, static_cast<std::size_t>(n)));
    return n;
  }
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

bool LoopbackSocket::peerClosed(std::string& received) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
      recorder_.received(std::string_view(chunk, static_cast<std::size_t>(n)));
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
    if (poured.sent >= total) {
      events.events = POLLIN;
    }
    ::poll(&events, 1, 10);
  }
  poured.seconds = elapsed();
  return poured;
}

}  // namespace qora::support
