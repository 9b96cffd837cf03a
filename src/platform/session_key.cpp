#include "platform/session_key.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qora::platform {

namespace {

struct DigestFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// EVP_Digest looks SHA-256 up among the providers and makes a context on every call: fetched
// once and kept per thread, a session lookup's hash costs neither.
struct Sha256 {
  std::unique_ptr<EVP_MD, DigestFree> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx{EVP_MD_CTX_new()};
};

}  // namespace

std::string sessionKey(std::string_view token) {
  static constexpr std::string_view kPrefix = "qora:session:";
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local const Sha256 sha256;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!sha256.md || !sha256.ctx ||
      EVP_DigestInit_ex2(sha256.ctx.get(), sha256.md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(sha256.ctx.get(), token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(sha256.ctx.get(), digest, &length) != 1) {
    // The kept context could not be made or used: the one-shot form, as before.
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  }
  std::string key;
  key.reserve(kPrefix.size() + 2 * length);
  key.append(kPrefix);
  for (unsigned int i = 0; i < length; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0xF]);
  }
  return key;
}

}  // namespace qora::platform
