/*
 * Derives the Redis key of a session from its token; creating, looking up and deleting a session
 * must all use it to reach the same entry.
 */
#include "platform/session_key.hpp"

#include <openssl/evp.h>

namespace qora::platform {

std::string sessionKey(std::string_view token) {
  static constexpr std::string_view kPrefix = "qora:session:";
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  std::string key;
  // 13 characters of prefix and 2 for each of 32 digest bytes: 77.
  key.reserve(kPrefix.size() + 2 * length);
  key.append(kPrefix);
  for (unsigned int i = 0; i < length; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0xF]);
  }
  return key;
}

}  // namespace qora::platform
