#pragma once

#include <string>
#include <string_view>

namespace qora::platform {

// "qora:session:" and the SHA-256 of the token exactly as received, in lower-case hex: the
// token itself is never stored.
std::string sessionKey(std::string_view token);

}  // namespace qora::platform
