#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/asio.hpp"

namespace qora::pg::support {

// A loopback relay to a server on `targetPort`, on a thread of its own. Once frozen it accepts
// and passes on nothing more, while the kernel still completes new connections and takes their
// bytes: what a client sees of a server whose processes are all stopped.
class FreezableRelay {
 public:
  explicit FreezableRelay(std::uint16_t targetPort);
  FreezableRelay(const FreezableRelay&) = delete;
  FreezableRelay& operator=(const FreezableRelay&) = delete;
  ~FreezableRelay();

  std::uint16_t port() const { return port_; }
  // Returns once nothing moves any more.
  void freeze();
  // Passes bytes on again, those that waited first, and accepts again.
  void thaw();

 private:
  using Socket = asio::ip::tcp::socket;

  Task<void> accept();
  Task<void> pass(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to);

  asio::io_context io_;
  // Frozen, the relay has nothing to do until it thaws.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_;
  const std::uint16_t target_;
  const std::uint16_t port_;
  std::vector<std::shared_ptr<Socket>> sockets_;  // on the relay's thread only
  bool frozen_ = false;                           // on the relay's thread only
  std::thread thread_;
};

}  // namespace qora::pg::support
