#pragma once

#include <sys/epoll.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>

#include "base/asio.hpp"

namespace qora::http {

// The readiness of one loop's connections, in an edge-triggered set of their own: a socket is
// added once for its life and never re-armed, so waiting for a connection's next request
// costs no system call. The loop sees the whole set as one descriptor and is woken once for
// every batch of events.
class Readiness {
 public:
  class Watcher {
   public:
    // What the socket has become ready for (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    // Must not end another watcher: the rest of the batch may still refer to it.
    virtual void ready(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Readiness(asio::io_context& io);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness() = default;

  // Watches `fd` until it is closed. Its present state arrives as a first event.
  bool watch(int fd, Watcher& watcher);

 private:
  void waitForEvents();
  void deliver();

  asio::posix::stream_descriptor set_;
  std::array<epoll_event, 128> events_{};
};

}  // namespace qora::http
