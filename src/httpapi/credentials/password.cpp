/*
 * Measures a password in bytes, so five two-byte UTF-8 characters already reach the minimum of 10.
 */
#include "httpapi/credentials/password.hpp"

#include <cstddef>

namespace qora::httpapi {

bool isValidPassword(std::string_view password) {
  constexpr std::size_t kMinBytes = 10;
  constexpr std::size_t kMaxBytes = 128;
  return password.size() >= kMinBytes && password.size() <= kMaxBytes;
}

}  // namespace qora::httpapi
