#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/raw_http.hpp"

namespace qora::support {

// The answers that tests get from the API server, written for the contract check
// (tests/browser/recorded_answers_test.js) when QORA_CONTRACT_RECORD names a folder: one file
// of JSON lines per test process. Only ports marked as serving the whole API are recorded, so
// the tests' own fake servers, partial API servers and load balancers stay out.

// Marks a loopback port as serving the whole API for as long as it lives.
class RecordedApiPort {
 public:
  explicit RecordedApiPort(std::uint16_t port);
  RecordedApiPort(const RecordedApiPort&) = delete;
  RecordedApiPort& operator=(const RecordedApiPort&) = delete;
  ~RecordedApiPort();

 private:
  std::uint16_t port_;
};

// The port of QORA_HTTP_ADDR when `program` is the built qora-api, which then serves the whole
// API there.
std::optional<std::uint16_t> apiPortOf(const std::string& program,
                                       const std::map<std::string, std::string>& environment);

// Whether answers from `port` are recorded right now.
bool recordsAnswersFrom(std::uint16_t port);

struct RecordedRequest {
  std::string method;
  std::string target;
};

// Writes one answer with the request it answered; nullopt when the client could not tell
// which request that was (the bytes sent were not a readable HTTP/1.1 request).
void recordAnswer(const std::optional<RecordedRequest>& request, const ParsedResponse& answer);

}  // namespace qora::support
