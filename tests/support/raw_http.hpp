#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "http/server.hpp"
#include "support/connection_recorder.hpp"
#include "support/loop_runner.hpp"

namespace qora::support {

// A server object on a loopback port for the length of a test.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerSettings settings = {},
                      unsigned loopCount = 1);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }

 private:
  RunningLoops loops_;
  std::unique_ptr<http::Server> server_;
  bool shutDown_ = false;
};

struct ParsedResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// A blocking client socket with a receive timeout, speaking raw bytes. Its exchanges with the
// API server are recorded for the contract check (support/answer_record.hpp).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads one response (framed by Content-Length, or none for 1xx/204/304/HEAD); nullopt on EOF,
  // timeout or a malformed answer.
  std::optional<ParsedResponse> read(bool headRequest = false);
  // Convenience: send then read.
  std::optional<ParsedResponse> roundTrip(std::string_view request);
  // True when the server closed the connection (EOF or reset) within the timeout, with no
  // further bytes except those it had already sent.
  bool closedByServer();
  // Everything until the server closes (or the timeout passes).
  std::string readUntilClose();
  void shutdownWrite();
  int fd() const { return fd_.get(); }

 private:
  bool fill();
  UniqueFd fd_;
  std::string buffered_;
  ConnectionRecorder recorder_;
};

// "GET <path> HTTP/1.1" with Host and any extra header lines ("Name: value\r\n" each).
std::string get(std::string_view path, std::string_view extraHeaders = {});
// "POST <path> HTTP/1.1" with Host, Content-Length, any extra header lines and `body`.
std::string post(std::string_view path, std::string_view body, std::string_view extraHeaders = {});

}  // namespace qora::support
