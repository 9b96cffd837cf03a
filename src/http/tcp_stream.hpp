#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/asio.hpp"

namespace qora::http {

// An accepted TCP socket used without ever waiting: every call returns at once. What the
// socket can do is tracked from its edge-triggered readiness events, so that a call that is
// known to find nothing (a read after the input was drained, a send into a full buffer) is not
// made at all: the next event says when to try again.
class TcpStream {
 public:
  enum class Received : std::uint8_t { kData, kNothing, kEnd };

  // Takes ownership of `fd`, a non-blocking socket.
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  // Closing also takes the socket out of the readiness set it was watched in.
  ~TcpStream();

  int handle() const { return fd_; }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  // An event from the readiness set.
  void noteEvents(std::uint32_t events);

  // kData with the count in `taken`; kNothing when nothing has arrived; kEnd at the end of the
  // input or a failed socket.
  Received receive(std::span<char> into, std::size_t& taken);
  // Sends from the front of `buffers` (the first four that are not empty, in one call) and
  // advances them past what the socket took; false when the socket has failed.
  bool send(std::span<asio::const_buffer> buffers);
  // Bytes that have arrived and not been read.
  std::size_t available() const;
  void shutdownSend();
  // The peer's address and port; nullopt when unknown.
  std::optional<asio::ip::tcp::endpoint> peer() const;

 private:
  int fd_;
  // A new socket may hold a request already: its registration reports it.
  bool readable_ = false;
  bool writable_ = true;
  // The peer closed or the socket failed: a short read no longer means the input is drained,
  // and no later event would say so.
  bool ending_ = false;
};

}  // namespace qora::http
