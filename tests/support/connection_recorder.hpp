#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qora::support {

struct ParsedResponse;

// What one client connection sends and receives, split into requests and answers and paired
// in order, each pair recorded with recordAnswer (support/answer_record.hpp). Does nothing
// unless answers from `port` are recorded when it is made. Interim (1xx) answers belong to the
// exchange they precede and are not recorded.
class ConnectionRecorder {
 public:
  explicit ConnectionRecorder(std::uint16_t port);
  ConnectionRecorder(ConnectionRecorder&&) noexcept;
  ConnectionRecorder& operator=(ConnectionRecorder&&) = delete;
  ConnectionRecorder(const ConnectionRecorder&) = delete;
  ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;
  ~ConnectionRecorder();

  // Bytes the server has been sent, in order.
  void sent(std::string_view bytes);
  // Bytes of answers, in order, for a client that reads the wire itself.
  void received(std::string_view bytes);
  // A whole answer, for a client that parses answers itself.
  void answered(const ParsedResponse& answer);

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;  // null when nothing is recorded
};

}  // namespace qora::support
