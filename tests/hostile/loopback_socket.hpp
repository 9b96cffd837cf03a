#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "support/connection_recorder.hpp"

namespace qora::support {

// Lets this test process hold at least `descriptors` open files.
void raiseDescriptorLimit(std::size_t descriptors);

// A non-blocking loopback connection for tests that hold many of them. Closing resets it, so
// that thousands of them leave no TIME_WAIT entries behind on the loopback port range. Its
// exchanges with the API server are recorded for the contract check.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::uint16_t port);  // throws when the connection fails
  LoopbackSocket(LoopbackSocket&& other) noexcept = default;
  LoopbackSocket& operator=(LoopbackSocket&&) = delete;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Sends what the socket takes without waiting: the number of bytes taken, -1 once the
  // connection is broken.
  long sendSome(std::string_view bytes);
  // Appends what has arrived to `received`; true once the peer has closed or reset the
  // connection.
  bool peerClosed(std::string& received);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  ConnectionRecorder recorder_;
};

struct Poured {
  std::size_t sent = 0;  // bytes the connection took
  std::string received;  // what the server answered meanwhile
  bool closed = false;   // the server closed or reset the connection
  double seconds = 0;    // until it closed, or until everything went and `linger` passed
};

// Sends `head`, then `fillBytes` copies of `fill`, then `tail` as fast as the connection takes
// them, reading the answers as they come; stops when the server closes or `limitSeconds` pass.
// After the last byte it waits up to `lingerSeconds` for the server to close.
Poured pour(LoopbackSocket& socket, std::string_view head, char fill, std::size_t fillBytes,
            std::string_view tail, double limitSeconds, double lingerSeconds);

}  // namespace qora::support
