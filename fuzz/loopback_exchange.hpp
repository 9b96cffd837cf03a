#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qora::fuzz {

// What a server sent back on one connection.
struct Exchange {
  std::string received;
  bool closed = false;  // the server ended the connection (EOF or reset) before going silent
};

struct ExchangeTiming {
  // When set, the client ends its sending side only after the server has been quiet this long,
  // so the requests are answered before the server sees the end of input; else at once.
  std::chrono::milliseconds quietBeforeHalfClose{0};
  // The exchange is given up when neither side has made progress for this long.
  std::chrono::milliseconds silenceLimit{10'000};
};

// Connects to 127.0.0.1:`port`, sends `bytes` while reading whatever comes back, ends the
// sending side and reads until the server closes or falls silent for the silence limit. Closing
// never leaves a TIME_WAIT socket behind, so a long run does not run out of local ports.
Exchange exchange(std::uint16_t port, std::string_view bytes, ExchangeTiming timing);

}  // namespace qora::fuzz
