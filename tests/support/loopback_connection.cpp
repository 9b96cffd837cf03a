/*
 * Connects to a port on the local machine and reads from such a connection, handing the same bytes
 * to the caller's string and to a ConnectionRecorder.
 */
#include "support/loopback_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace qora::support {

UniqueFd connectToLoopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  // Small writes go out at once instead of waiting until earlier ones are acknowledged.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  return fd;
}

ssize_t receiveRecorded(int fd, std::string& into, ConnectionRecorder& recorder) {
  std::array<char, 16384> chunk;  // only what recv wrote is read
  const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
  // Zero means the peer has closed its side and a negative result is an error; both leave the
  // string and the recorder untouched.
  if (n > 0) {
    const std::string_view received(chunk.data(), static_cast<std::size_t>(n));
    into.append(received);
    recorder.received(received);
  }
  return n;
}

}  // namespace qora::support
