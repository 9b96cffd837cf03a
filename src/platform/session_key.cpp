#include "platform/session_key.hpp"

#include <openssl/evp.h>

#include "base/text.hpp"

namespace qora::platform {

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * length);
  appendHex(hex, std::span(digest, length));
  return hex;
}

std::string sessionKey(std::string_view token) {
  return "qora:session:" + sha256Hex(token);
}

}  // namespace qora::platform
