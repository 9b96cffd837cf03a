#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/unique_fd.hpp"
#include "http/handler.hpp"
#include "http/loop_server.hpp"
#include "http/settings.hpp"

namespace qora::http {

// An HTTP/1.x server over every loop of a group: one listening socket shared by all loops,
// each connection served on the loop that accepted it.
class Server {
 public:
  Server(LoopGroup& loops, Handler handler, ServerSettings settings = {},
         ServerMetrics metrics = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` ("host:port"; an empty host means every interface) and listens. A second
  // server on the same address fails here ("address already in use").
  Error listen(std::string_view address);
  std::uint16_t port() const { return local_.port(); }
  // Starts accepting on every loop. Call after listen.
  void serve();
  // From now on every answer closes its connection; serving goes on. Any thread.
  void drain();
  // Stops accepting, closes idle connections and waits until the others have answered their
  // request, at most until `deadline`; then ErrDeadlineExceeded(). Blocks; call it from a
  // thread that is not one of the loops.
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes every connection now and waits (briefly) until they are gone.
  void abort();

  // Destroy the server while its loops still run: it closes what is left on each loop.
  ~Server();

 private:
  template <class F>
  void onEveryLoop(F f);
  // Waits until no connection (and, with `acceptors`, no accept loop) is left.
  bool waitUntilEnded(std::chrono::steady_clock::time_point deadline, bool acceptors);

  LoopGroup& loops_;
  ServerCore core_;
  std::vector<std::unique_ptr<LoopServer>> perLoop_;
  asio::ip::tcp::endpoint local_;
  UniqueFd listener_;
  std::mutex mutex_;
  std::condition_variable closed_;
};

}  // namespace qora::http
