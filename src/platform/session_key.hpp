#pragma once

#include <string>
#include <string_view>

namespace qora::platform {

// The SHA-256 of `text` in lower-case hex.
std::string sha256Hex(std::string_view text);

// "qora:session:" and the SHA-256 of the token exactly as received, in lower-case hex: the
// token itself is never stored.
std::string sessionKey(std::string_view token);

}  // namespace qora::platform
