#pragma once

#include <optional>
#include <string>

namespace qora::httpapi {

// 32 bytes from the cryptographic random source as 43 characters of unpadded URL-safe base64;
// nullopt when the random source fails.
std::optional<std::string> newSessionToken();

// Unpadded URL-safe base64 (RFC 4648, section 5).
std::string base64URL(const unsigned char* data, std::size_t size);

}  // namespace qora::httpapi
