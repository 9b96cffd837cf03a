#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "support/raw_http.hpp"

namespace qora::support {

// One request on a load connection and what came of it.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  std::size_t connection = 0;  // index of the script that sent it
  std::string request;
  std::optional<ParsedResponse> response;  // nullopt when no whole answer came back
  std::string failure;                     // what happened instead: "connect: ...", "read: ..."
  bool answerStarted = false;              // some bytes of an answer had arrived
  Clock::time_point sent;
  Clock::time_point ended;
};

// What a connection sends next.
struct NextRequest {
  std::string bytes;  // a whole HTTP/1.1 request (not HEAD: answers are read with their body)
  std::chrono::milliseconds delay{0};  // pause before sending it
};

// Decides a connection's next request from its previous exchange (nullptr before the first);
// nullopt ends the connection. Scripts run on the client's own thread.
using Script = std::function<std::optional<NextRequest>(const Exchange* previous)>;

// A script that sends `request` again and again, `pause` before each, until the client stops.
Script repeating(std::string request, std::chrono::milliseconds pause = {});

// Keep-alive HTTP/1.1 connections to a loopback port, all driven by one thread of the client's
// own. Each connection runs its script, one request after another, opening a new connection
// when the server closed the last one; every exchange is recorded. Starts at once.
class LoadClient {
 public:
  struct Settings {
    std::uint16_t port = 0;
    std::chrono::milliseconds exchangeTimeout{30'000};  // connect, send and read one answer
  };

  LoadClient(Settings settings, std::vector<Script> scripts);
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;
  // Stops and waits.
  ~LoadClient();

  // Asks no script again: each connection finishes the exchange it is in, then ends.
  void stop();
  // Returns when every connection has ended; rethrows the first exception a script threw.
  void wait();
  // Every exchange that has ended so far, in the order they ended.
  std::vector<Exchange> exchanges() const;

 private:
  Task<void> runConnection(std::size_t index, Script script);
  void record(const Exchange& exchange);

  const Settings settings_;
  asio::io_context io_{1};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::vector<Exchange> exchanges_;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Whole milliseconds of `duration`, as failed expectations report times.
inline long long millis(Exchange::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Raises this process's soft limit of open descriptors to its hard limit and returns it.
std::size_t raiseOpenFileLimit();

}  // namespace qora::support
