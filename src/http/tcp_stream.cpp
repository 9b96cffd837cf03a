/*
 * Reads and writes one socket without blocking, with two flags deciding whether a system call is
 * worth making. noteEvents() raises them from epoll events; receive() and send() lower them once
 * the kernel has nothing more to give or take. A lowered flag stays down until the next event, so
 * each event has to be passed on.
 */
#include "http/tcp_stream.hpp"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qora::http {

TcpStream::~TcpStream() {
  ::close(fd_);
}

void TcpStream::noteEvents(std::uint32_t events) {
  // Raises both flags, so that the next receive() or send() reaches the kernel and learns of the
  // end or the error.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    ending_ = true;
    readable_ = true;
    writable_ = true;
  }
  if ((events & EPOLLIN) != 0) {
    readable_ = true;
  }
  if ((events & EPOLLOUT) != 0) {
    writable_ = true;
  }
}

TcpStream::Received TcpStream::receive(std::span<char> into, std::size_t& taken) {
  taken = 0;
  if (!readable_) {
    return Received::kNothing;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      taken = static_cast<std::size_t>(n);
      // Fewer bytes than there was room for: the input is drained, and what arrives next
      // raises a new event.
      if (taken < into.size() && !ending_) {
        readable_ = false;
      }
      return Received::kData;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      return Received::kNothing;
    }
    // Reached when recv() returns 0 or fails for another reason. `into` must have room: a
    // zero-length recv() also returns 0.
    return Received::kEnd;
  }
}

bool TcpStream::send(std::span<asio::const_buffer> buffers) {
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  std::size_t total = 0;
  for (const asio::const_buffer& buffer : buffers) {
    if (buffer.size() > 0 && count < parts.size()) {
      parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
      total += buffer.size();
    }
  }
  if (count == 0 || !writable_) {
    return true;
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  ssize_t n = -1;
  do {
    n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    return false;
  }
  // A send refused for lack of room counts as 0 bytes, leaving the buffers as they were.
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (sent < total) {
    writable_ = false;  // the socket's buffer is full: its next event says when there is room
  }
  // With buffers of 10 and 20 bytes and 15 sent, the first becomes empty and the second keeps its
  // last 15.
  for (asio::const_buffer& buffer : buffers) {
    const std::size_t taken = std::min(sent, buffer.size());
    buffer += taken;
    sent -= taken;
  }
  return true;
}

std::size_t TcpStream::available() const {
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) {
    return 0;
  }
  return static_cast<std::size_t>(waiting);
}

void TcpStream::shutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

std::optional<asio::ip::tcp::endpoint> TcpStream::peer() const {
  asio::ip::tcp::endpoint peer;
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(fd_, peer.data(), &length) != 0) {
    return std::nullopt;
  }
  peer.resize(length);
  return peer;
}

}  // namespace qora::http
