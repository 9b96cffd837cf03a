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
class EventSet {
 public:
  class Watcher {
   public:
    // What the socket has become ready for (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    // May serve a whole request on the spot; must not end another watcher, which the rest of
    // the batch may still refer to.
    virtual void ready(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit EventSet(asio::io_context& io);
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;
  ~EventSet() = default;

  // Watches `fd` until it is closed. Its present state arrives as a first event.
  bool watch(int fd, Watcher& watcher);

 private:
  void waitForEvents();
  void deliver();

  // Looks at the set at most this often per wake of the loop, so that its timers and the
  // completions of other work wait for a few batches at most.
  static constexpr int kRounds = 4;

  asio::posix::stream_descriptor set_;
  std::array<epoll_event, 128> events_{};
};

}  // namespace qora::http
