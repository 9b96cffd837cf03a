#include "platform/session_key.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/text.hpp"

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

// Appends the SHA-256 of `text` in lower-case hex to `out`.
void appendSha256Hex(std::string& out, std::string_view text) {
  thread_local const Sha256 sha256;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!sha256.md || !sha256.ctx ||
      EVP_DigestInit_ex2(sha256.ctx.get(), sha256.md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(sha256.ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(sha256.ctx.get(), digest, &length) != 1) {
    // The kept context could not be made or used: the one-shot form, as before.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  }
  appendHex(out, std::span(digest, length));
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  std::string hex;
  hex.reserve(2 * EVP_MAX_MD_SIZE);
  appendSha256Hex(hex, text);
  return hex;
}

std::string sessionKey(std::string_view token) {
  static constexpr std::string_view kPrefix = "qora:session:";
  std::string key;
  key.reserve(kPrefix.size() + 2 * 32);
  key.append(kPrefix);
  appendSha256Hex(key, token);
  return key;
}

}  // namespace qora::platform
