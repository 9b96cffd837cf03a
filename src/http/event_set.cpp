#include "http/event_set.hpp"

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace qora::http {

EventSet::EventSet(asio::io_context& io) : set_(io) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    // Every socket this loop accepts is then refused by watch(), and closed.
    log::error("http: readiness set", {{"error", std::strerror(errno)}});
    return;
  }
  set_.assign(fd);
  waitForEvents();
}

bool EventSet::watch(int fd, Watcher& watcher) {
  if (!set_.is_open()) {
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watcher;
  return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventSet::waitForEvents() {
  set_.async_wait(asio::posix::stream_descriptor::wait_read,
                  [this](const boost::system::error_code& ec) {
                    if (ec) {
                      return;  // the loop is going away
                    }
                    deliver();
                    waitForEvents();
                  });
}

void EventSet::deliver() {
  // What these events start is mostly served on the spot, and by its end the next requests
  // are often in: look again a few times before going back to the loop's own wait.
  for (int round = 0; round < kRounds; ++round) {
    int n = -1;
    do {
      n = ::epoll_wait(set_.native_handle(), events_.data(), static_cast<int>(events_.size()), 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
      static_cast<Watcher*>(events_[i].data.ptr)->ready(events_[i].events);
    }
    if (n <= 0) {
      break;
    }
  }
}

}  // namespace qora::http
