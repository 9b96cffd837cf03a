/*
 * Gives each request an ID before the next handler runs: the client's own X-Request-Id when it is
 * not empty, otherwise a prefix followed by a process-wide sequence number. The prefix is made
 * once per requestID() call and copied into the handlers.
 */
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>

#include "httpapi/middleware.hpp"

namespace qora::httpapi {

namespace {

// "<host>/<random>" once per process: IDs stay unique across restarts and machines.
std::string makePrefix() {
  // One byte is held back, so a truncated name still ends in NUL.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    std::string_view("localhost").copy(host, 9);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[10] = {};
  RAND_bytes(random, sizeof(random));
  std::string prefix(host);
  prefix.push_back('/');
  for (const unsigned char byte : random) {
    // The - 1 leaves out the literal's closing NUL, giving 62 characters; a byte of 255 picks
    // index 255 % 62 = 7, 'H'.
    prefix.push_back(kAlphabet[byte % (sizeof(kAlphabet) - 1)]);
  }
  prefix.push_back('-');
  return prefix;
}

std::atomic<std::uint64_t> counter{0};

}  // namespace

http::Middleware requestID(bool inRecords) {
  return [prefix = makePrefix(), inRecords](http::Handler next) -> http::Handler {
    return [prefix, inRecords, next = std::move(next)](http::Response& w, http::Request& r) {
      if (inRecords) {
        r.showIdInRecords();
      }
      const std::string_view given = r.headers().get("X-Request-Id");
      std::string& id = r.idSlot();
      if (!given.empty()) {
        id.assign(given);
      } else {
        // fetch_add returns the value before the addition, so the first ID ends in "-1".
        const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), sequence).ptr;
        id.assign(prefix).append(digits, end);
      }
      return next(w, r);
    };
  };
}

}  // namespace qora::httpapi
