/*
 * Times one whole GET, from before the connection is made until the answer is read, and turns
 * failures into status 0.
 */
#include "hostile/timed_get.hpp"

#include <optional>
#include <stdexcept>

#include "support/raw_http.hpp"

namespace qora::testing {

using namespace std::chrono_literals;

TimedAnswer timedGet(std::uint16_t port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  TimedAnswer answer;
  try {
    RawClient client(port, 10s);
    const std::optional<ParsedResponse> response = client.roundTrip(get(path));
    answer.status = response ? response->status : 0;
  } catch (const std::exception&) {
    answer.status = 0;  // not even connected
  }
  // Reached after a failure too, so `took` then tells how long the failed attempt lasted.
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return answer;
}

}  // namespace qora::testing
